import { describe, expect, it } from 'vitest';
import {
  buildCronExpression,
  describeCronExpression,
  entryHasLineBreak,
  newCronEntry,
  parseCronExpression,
  serializeCrontab,
  toggleDay,
} from '../../../ui/tools/cronExpression';
import { comment, job as loaded } from './records';

const job = (schedule: string, command: string, enabled = true) =>
  loaded(`${schedule} ${command}`, schedule, command, '', enabled);

describe('describeCronExpression', () => {
  it.each([
    // the rules it shares with the back end
    ['* * * * *', 'Every minute'],
    ['*/15 * * * *', 'Every 15 minutes'],
    ['0 * * * *', 'Every hour'],
    ['30 * * * *', 'Every hour at :30'],
    ['0 */2 * * *', 'Every 2 hours'],
    ['0 0 * * *', 'Every day at midnight'],
    ['30 2 * * *', 'Every day at 2:30 AM'],
    ['5 12 * * *', 'Every day at 12:05 PM'],
    ['0 0 * * 0', 'Every Sun at 12:00 AM'],
    ['30 18 * * 1,3,5', 'Every Mon, Wed, Fri at 6:30 PM'],
    ['0 0 1 * *', 'First of every month at midnight'],
    ['15 4 1 * *', 'First of every month at 4:15 AM'],
    ['0 6 15 * *', 'Day 15 of every month at 6:00 AM'],
    ['0 9 25 12 *', 'Every Dec 25 at 9:00 AM'],
    ['0 9 1 01 *', 'Every 01 1 at 9:00 AM'],
    ['@hourly', 'Once an hour'],
    ['  @reboot ', 'At reboot'],
    ['@Daily', '@Daily'],
    ['@constructor', '@constructor'],
    // where the panel's describer differs
    ['0 9-17 * * 1-5', 'Hourly 9 AM\u20135 PM, Mon\u2013Fri'],
    ['0 1-3-5 * * 1-3-5', 'Hourly 1 AM\u20133 AM, Mon\u2013Wed'],
    ['*/0 * * * *', 'Every 0 minutes'],
    ['*/x * * * *', 'Every x minutes'],
    ['0 */x * * *', 'Every x hours'],
    ['0 -1 * * *', 'Every day at -1:00 AM'],
    ['0 0x9 * * *', 'Every day at 9:00 AM'],
    ['7.5 13 * * *', 'Every day at 1:7.5 PM'],
    ['0 9 * 5 *', '0 9 * 5 *'],
    ['0 9 1 * 1', '0 9 1 * 1'],
    ['0  9 * * *', 'Every day at 9:00 AM'],
    ['0,30  9 1 * 1', '0,30  9 1 * 1'],
    ['  0 9 * *  ', '0 9 * *'],
    ['0 9 * * * *', '0 9 * * * *'],
  ])('%s gives %s', (schedule, sentence) => {
    expect(describeCronExpression(schedule)).toBe(sentence);
  });
});

describe('parseCronExpression and buildCronExpression', () => {
  it.each([
    ['@reboot', '0 0 * * *'],
    ['@yearly', '0 0 1 1 *'],
    ['@annually', '0 0 1 1 *'],
    ['@monthly', '0 0 1 * *'],
    ['@weekly', '0 0 * * 0'],
    ['@daily', '0 0 * * *'],
    ['@midnight', '0 0 * * *'],
    ['@hourly', '0 * * * *'],
    ['@every_5m', '* * * * *'],
    ['  5\t4  3 2 1 ', '5 4 3 2 1'],
    ['1 2 3 4', '* * * * *'],
    ['', '* * * * *'],
  ])('%s reads as %s', (schedule, fields) => {
    expect(buildCronExpression(parseCronExpression(schedule))).toBe(fields);
  });
});

describe('day pills', () => {
  it.each([
    ['1-5', 3, '1,3'],
    ['*', 2, '2'],
    ['1,3', 3, '1'],
    ['3', 3, '*'],
    ['5,1', 0, '0,1,5'],
  ])('%s with day %d clicked gives %s', (field, day, next) => {
    expect(toggleDay(field, day)).toBe(next);
  });
});

describe('serializeCrontab', () => {
  it('writes comments byte for byte, jobs as schedule and command, no blank lines, one final line feed', () => {
    const entries = [
      comment('# keep   as\tis '),
      job('0 3 * * *', 'echo  a'),
      job('30 2 * * *', '/opt/off.sh', false),
      { ...job('@reboot', '/start'), raw_line: '##  @reboot   /start' },
      job('0 * * * *', ''),
    ];
    expect(serializeCrontab(entries)).toBe(
      '# keep   as\tis \n0 3 * * * echo  a\n# 30 2 * * * /opt/off.sh\n@reboot /start\n0 * * * * \n',
    );
  });

  it('writes a job disabled behind two "#" with one, and a job switched on without its "# "', () => {
    const doubled = { ...job('0 3 * * *', '/x', false), raw_line: '## 0 3 * * * /x' };
    expect(serializeCrontab([doubled])).toBe('# 0 3 * * * /x\n');
    expect(serializeCrontab([{ ...doubled, enabled: true }])).toBe('0 3 * * * /x\n');
  });

  it('starts a new entry as every hour with an empty command', () => {
    const entry = newCronEntry();
    expect(entry).toEqual({
      enabled: true,
      raw_line: '0 * * * * ',
      schedule: '0 * * * *',
      command: '',
      description: 'Every hour',
      is_comment: false,
    });
    expect(serializeCrontab([{ ...entry, command: 'backup.sh' }])).toBe('0 * * * * backup.sh\n');
  });

  it('knows a job that a line feed would split into two crontab lines', () => {
    expect(entryHasLineBreak(job('0 3 * * *', 'a\nb'))).toBe(true);
    expect(entryHasLineBreak(job('0 3 * *\n*', 'a'))).toBe(true);
    expect(entryHasLineBreak(job('0 3 * * *', 'a b'))).toBe(false);
  });
});
