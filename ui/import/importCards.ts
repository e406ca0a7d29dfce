// The source cards of the import dialog's first step, with their guides.

export type ImportFormatId = 'MobaXterm' | 'SecureCRT' | 'SshConfig' | 'Csv' | 'Tarnowick';

export interface ImportFormatCard {
  id: ImportFormatId;
  title: string;
  subtitle: string;
  icon: string;
  steps: string[];
}

export const importFormatCards: readonly ImportFormatCard[] = [
  {
    id: 'MobaXterm',
    title: 'MobaXterm',
    subtitle: '.mxtsessions or .ini file',
    icon: 'M',
    steps: [
      'Open MobaXterm',
      'Right-click the folder to export (or "User sessions" for all)',
      'Click "Export sessions from this folder"',
      'Save the .mxtsessions file',
    ],
  },
  {
    id: 'SecureCRT',
    title: 'SecureCRT',
    subtitle: '.xml file',
    icon: 'S',
    steps: ['Open SecureCRT', 'Go to Tools → Export Settings…', 'Choose XML format', 'Save the .xml file'],
  },
  {
    id: 'SshConfig',
    title: 'SSH Config',
    subtitle: '~/.ssh/config',
    icon: '#',
    steps: ['Find your config at ~/.ssh/config', 'Copy this file from your server'],
  },
  {
    id: 'Csv',
    title: 'CSV File',
    subtitle: '.csv spreadsheet',
    icon: ',',
    steps: [
      'The first row must be this header, and columns must follow its order: name,host,port,username,auth_type,key_path',
      'auth_type is the text "password" or "key" (lowercase)',
      'port defaults to 22, username can be blank, key_path only applies when auth_type is key',
      "Passwords are not imported. You'll set them on first connect.",
    ],
  },
  {
    id: 'Tarnowick',
    title: 'Tarnowick',
    subtitle: '.tarnowick file',
    icon: 'TW',
    steps: [
      'Get a .tarnowick export file (yours or a teammate\'s)',
      'Enter the export password that was set when creating it',
      'Credentials decrypt and are re-encrypted under your master password',
    ],
  },
];

export const CSV_SAMPLE = [
  'name,host,port,username,auth_type,key_path',
  'Prod API,api.example.com,22,deploy,password,',
  'Staging DB,10.0.1.15,22,admin,password,',
  'Dev VM,192.168.1.100,2222,dev,key,/Users/me/.ssh/id_ed25519',
].join('\n');

export const CSV_SAMPLE_CAPTION =
  'Sample CSV (3 sessions). Keep the header row exactly as shown; it is how the file is recognised (a Tarnowick CSV export already has it).';
