// Records that commands return or take, field names as the back end writes them.

export interface ConnectResult {
  log_path: string | null;
  log_error: string | null;
}

export interface HostKeyEvent {
  attempt_id: string;
  host: string;
  port: number;
  key_type: string;
  fingerprint: string;
  status: 'new' | 'changed';
  old_fingerprint: string | null;
  old_key_type: string | null;
}

export interface RemoteFileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  modified: string | null;
  permissions: string | null;
}

export interface CronEntry {
  enabled: boolean;
  raw_line: string;
  schedule: string;
  command: string;
  description: string;
  is_comment: boolean;
}

export interface CrontabData {
  entries: CronEntry[];
  raw_text: string;
}

export interface ProcessEntry {
  pid: number;
  user: string;
  cpu_percent: number | null;
  mem_percent: number | null;
  vsz_kb: number;
  rss_kb: number;
  stat: string;
  started: string;
  time: string;
  command: string;
}

export interface DiskPartition {
  filesystem: string;
  mount_point: string;
  total_gb: number;
  used_gb: number;
  used_percent: number;
}

export interface SystemMetrics {
  cpu_percent: number;
  memory_used_mb: number;
  memory_total_mb: number;
  memory_percent: number;
  disk_partitions: DiskPartition[];
  load_average: [number, number, number];
  uptime_seconds: number;
  process_count: number;
  hostname: string;
  kernel: string;
}

export interface AiConfig {
  provider: string;
  base_url: string;
  api_key: string | null;
  model: string;
  max_context_tokens: number;
  temperature: number;
}

export interface ImportCandidate {
  temp_id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth_type: 'key' | 'password';
  key_path: string | null;
  folder_path: string[];
  source_format: string;
  is_duplicate: boolean;
  selected: boolean;
}

export interface ImportPreview {
  candidates: ImportCandidate[];
  format: string;
  warnings: string[];
  source_file: string;
}

export interface ImportRequest {
  candidates: ImportCandidate[];
}

export interface ImportResult {
  imported: number;
  folders_created: number;
  skipped: number;
  errors: string[];
}

export type ProcessSignal = 'TERM' | 'KILL';
