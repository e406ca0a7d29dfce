// Schedules as the crontab panel edits them: the panel's own English describer, the five
// builder fields, and the working copy written back as crontab text.
import type { CronEntry } from '../app/backendTypes';

export interface CronFields {
  minute: string;
  hour: string;
  dayOfMonth: string;
  month: string;
  dayOfWeek: string;
}

const EN_DASH = '\u2013';
const DAY_NAMES = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
export const MONTH_NAMES = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const SHORTCUTS: Record<string, string> = {
  '@reboot': 'At reboot',
  '@yearly': 'Once a year (Jan 1, midnight)',
  '@annually': 'Once a year (Jan 1, midnight)',
  '@monthly': 'Once a month (1st, midnight)',
  '@weekly': 'Once a week (Sunday, midnight)',
  '@daily': 'Once a day at midnight',
  '@midnight': 'Once a day at midnight',
  '@hourly': 'Once an hour',
};

const SHORTCUT_FIELDS: Record<string, [string, string, string, string, string]> = {
  '@reboot': ['0', '0', '*', '*', '*'],
  '@yearly': ['0', '0', '1', '1', '*'],
  '@annually': ['0', '0', '1', '1', '*'],
  '@monthly': ['0', '0', '1', '*', '*'],
  '@weekly': ['0', '0', '*', '*', '0'],
  '@daily': ['0', '0', '*', '*', '*'],
  '@midnight': ['0', '0', '*', '*', '*'],
  '@hourly': ['0', '*', '*', '*', '*'],
};

const ALL_STARS: CronFields = { minute: '*', hour: '*', dayOfMonth: '*', month: '*', dayOfWeek: '*' };

const own = (table: Record<string, unknown>, key: string) => Object.prototype.hasOwnProperty.call(table, key);

function dayName(piece: string): string {
  return /^[0-7]$/.test(piece) ? DAY_NAMES[Number(piece)] : piece;
}

function monthName(mon: string): string {
  return /^([1-9]|1[0-2])$/.test(mon) ? MONTH_NAMES[Number(mon) - 1] : mon;
}

function dayOfWeekText(field: string): string {
  if (field.includes('-')) {
    const [from, to] = field.split('-');
    return `${dayName(from)}${EN_DASH}${dayName(to)}`;
  }
  if (field.includes(',')) return field.split(',').map(dayName).join(', ');
  return dayName(field);
}

function hourText(hour: number): string {
  if (hour === 0) return '12 AM';
  if (hour < 12) return `${hour} AM`;
  if (hour === 12) return '12 PM';
  return `${hour - 12} PM`;
}

function timeText(hour: number, minute: number): string {
  const shown = hour === 0 ? 12 : hour > 12 ? hour - 12 : hour;
  return `${shown}:${String(minute).padStart(2, '0')} ${hour < 12 ? 'AM' : 'PM'}`;
}

/** The English description of a schedule text; a schedule no rule knows comes back as typed. */
export function describeCronExpression(text: string): string {
  const t = text.trim();
  if (t.startsWith('@')) return own(SHORTCUTS, t) ? SHORTCUTS[t] : t;
  const fields = t.split(/\s+/);
  if (fields.length !== 5) return t;
  const [m, h, dom, mon, dow] = fields;
  const star = (f: string) => f === '*';
  const restStar = star(dom) && star(mon) && star(dow);

  if (star(m) && star(h) && restStar) return 'Every minute';
  if (star(h) && restStar) {
    if (m.startsWith('*/')) return `Every ${m.slice(2)} minutes`;
    if (m === '0') return 'Every hour';
    if (!m.includes('*')) return `Every hour at :${m}`;
  }
  if (m === '0' && restStar && h.startsWith('*/')) return `Every ${h.slice(2)} hours`;
  if (m === '0' && h.includes('-') && !h.includes('/') && star(dom) && star(mon) && !star(dow)) {
    const [a, b] = h.split('-').map(Number);
    if (!Number.isNaN(a) && !Number.isNaN(b)) return `Hourly ${hourText(a)}${EN_DASH}${hourText(b)}, ${dayOfWeekText(dow)}`;
  }
  const hour = Number(h);
  const minute = Number(m);
  if (!m.includes('*') && !h.includes('*') && !Number.isNaN(hour) && !Number.isNaN(minute)) {
    const time = timeText(hour, minute);
    const midnight = hour === 0 && minute === 0;
    if (restStar) return midnight ? 'Every day at midnight' : `Every day at ${time}`;
    if (star(dom) && star(mon)) return `Every ${dayOfWeekText(dow)} at ${time}`;
    if (star(mon) && star(dow)) {
      if (dom === '1') return midnight ? 'First of every month at midnight' : `First of every month at ${time}`;
      return `Day ${dom} of every month at ${time}`;
    }
    if (!star(dom) && !star(mon) && star(dow)) return `Every ${monthName(mon)} ${dom} at ${time}`;
  }
  return t;
}

/** The five builder fields of a schedule text; an @-word gives the fields it stands for. */
export function parseCronExpression(text: string): CronFields {
  const t = text.trim();
  if (t.startsWith('@')) {
    const fields = own(SHORTCUT_FIELDS, t) ? SHORTCUT_FIELDS[t] : null;
    if (!fields) return { ...ALL_STARS };
    const [minute, hour, dayOfMonth, month, dayOfWeek] = fields;
    return { minute, hour, dayOfMonth, month, dayOfWeek };
  }
  const fields = t.split(/\s+/);
  if (fields.length !== 5) return { ...ALL_STARS };
  const [minute, hour, dayOfMonth, month, dayOfWeek] = fields;
  return { minute, hour, dayOfMonth, month, dayOfWeek };
}

export function buildCronExpression(fields: CronFields): string {
  return [fields.minute, fields.hour, fields.dayOfMonth, fields.month, fields.dayOfWeek].join(' ');
}

/** The day values a day-of-week field selects in the builder: leading digits of each piece. */
export function dayList(field: string): number[] {
  return field
    .split(',')
    .map((piece) => parseInt(piece, 10))
    .filter((day) => !Number.isNaN(day));
}

/** The field after a click on a day pill: the day added or removed, "*" when none is left. */
export function toggleDay(field: string, day: number): string {
  const days = dayList(field);
  const next = days.includes(day) ? days.filter((d) => d !== day) : [...days, day];
  if (next.length === 0) return '*';
  return next.sort((a, b) => a - b).join(',');
}

/** A new job: every hour at minute 0, no command yet. */
export function newCronEntry(): CronEntry {
  return {
    enabled: true,
    raw_line: '0 * * * * ',
    schedule: '0 * * * *',
    command: '',
    description: describeCronExpression('0 * * * *'),
    is_comment: false,
  };
}

export const LINE_BREAK_MESSAGE = 'A cron job must stay on one line: remove the line break from its schedule or command.';

// A line feed would start another crontab line, and under a disabled job ("# ...") that line
// would be an active one.
export function hasLineBreak(text: string): boolean {
  return text.includes('\n');
}

export function entryHasLineBreak(entry: CronEntry): boolean {
  return !entry.is_comment && (hasLineBreak(entry.schedule) || hasLineBreak(entry.command));
}

/** The working copy as crontab text: comments as loaded, jobs as schedule and command. */
export function serializeCrontab(entries: readonly CronEntry[]): string {
  const lines = entries.map((e) => {
    if (e.is_comment) return e.raw_line;
    const line = `${e.schedule} ${e.command}`;
    return e.enabled ? line : `# ${line}`;
  });
  return `${lines.join('\n')}\n`;
}

/** Whether an entry is shown for a search text (already known not to be blank). */
export function matchesSearch(entry: CronEntry, search: string): boolean {
  const needle = search.toLowerCase();
  const haystack = entry.is_comment ? entry.raw_line : `${entry.command} ${entry.description} ${entry.schedule}`;
  return haystack.toLowerCase().includes(needle);
}
