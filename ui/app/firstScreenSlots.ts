// Where the master-password screen mounts. Apart from slots.tsx, whose components come with
// the unlocked window: this one is part of the first screen, so it is in the entry bundle.

export type VaultMode = 'setup' | 'unlock';

export { MasterPasswordScreen as MasterPasswordScreenSlot } from '../vault/MasterPasswordScreen';
