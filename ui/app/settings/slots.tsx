// Places in the settings dialog where the sections of other parts of the UI mount. Each renders
// nothing and calls no command until its component replaces it here.

/** "Session Logging", after "Directory Sync" on the General tab. */
export { SessionLoggingSection as SessionLoggingSectionSlot } from '../../terminal/SessionLoggingSection';

/** The Master Password section, last on the General tab. */
export { MasterPasswordSection as MasterPasswordSectionSlot } from '../../vault/MasterPasswordSection';

/** The whole "AI Assistant" tab. */
export { AiSettingsTab as AiSettingsTabSlot } from '../../ai/AiSettingsTab';
