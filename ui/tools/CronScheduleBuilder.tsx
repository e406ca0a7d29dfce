import { useState } from 'react';
import {
  MONTH_NAMES,
  buildCronExpression,
  dayList,
  describeCronExpression,
  parseCronExpression,
  toggleDay,
  type CronFields,
} from './cronExpression';

const DAY_PILLS: readonly { label: string; value: number }[] = [
  { label: 'Mon', value: 1 },
  { label: 'Tue', value: 2 },
  { label: 'Wed', value: 3 },
  { label: 'Thu', value: 4 },
  { label: 'Fri', value: 5 },
  { label: 'Sat', value: 6 },
  { label: 'Sun', value: 0 },
];

const TEXT_FIELDS: readonly { key: 'minute' | 'hour' | 'dayOfMonth'; label: string; range: string }[] = [
  { key: 'minute', label: 'Minute', range: '0-59' },
  { key: 'hour', label: 'Hour', range: '0-23' },
  { key: 'dayOfMonth', label: 'Day', range: '1-31' },
];

const MONTH_VALUES = new Set(['*', ...MONTH_NAMES.map((_, i) => String(i + 1))]);

export interface CronScheduleBuilderProps {
  schedule: string;
  onChange: (schedule: string) => void;
  compact?: boolean;
}

export function CronScheduleBuilder({ schedule, onChange, compact = false }: CronScheduleBuilderProps) {
  const [mode, setMode] = useState<'builder' | 'raw'>('builder');
  const fields = parseCronExpression(schedule);
  const change = (patch: Partial<CronFields>) => onChange(buildCronExpression({ ...fields, ...patch }));
  const days = dayList(fields.dayOfWeek);
  const modeButton = (id: 'builder' | 'raw', label: string) => (
    <button
      type="button"
      className={mode === id ? 'cron-builder-mode cron-builder-mode--active' : 'cron-builder-mode'}
      aria-pressed={mode === id}
      onClick={() => setMode(id)}
    >
      {label}
    </button>
  );

  return (
    <div className={compact ? 'cron-builder cron-builder--compact' : 'cron-builder'}>
      <div className="cron-builder-top">
        <div className="cron-builder-modes">
          {modeButton('builder', 'Builder')}
          {modeButton('raw', 'Raw')}
        </div>
        <span className="cron-builder-description">{describeCronExpression(schedule)}</span>
      </div>
      {mode === 'raw' ? (
        <input
          type="text"
          className="cron-builder-raw"
          aria-label="Schedule"
          placeholder="* * * * *"
          value={schedule}
          onChange={(e) => onChange(e.target.value)}
        />
      ) : (
        <>
          <div className="cron-builder-fields">
            {TEXT_FIELDS.map(({ key, label, range }) => (
              <label key={key} className="cron-builder-field">
                <span className="cron-builder-label">{label}</span>
                <input
                  type="text"
                  placeholder={`${range} or *`}
                  value={fields[key]}
                  onChange={(e) => change({ [key]: e.target.value })}
                />
              </label>
            ))}
            <label className="cron-builder-field">
              <span className="cron-builder-label">Month</span>
              <select value={fields.month} onChange={(e) => change({ month: e.target.value })}>
                <option value="*">*</option>
                {MONTH_NAMES.map((name, i) => (
                  <option key={name} value={String(i + 1)}>
                    {name}
                  </option>
                ))}
                {/* A range or list typed elsewhere stays as it is until another month is picked. */}
                {!MONTH_VALUES.has(fields.month) && <option value={fields.month}>{fields.month}</option>}
              </select>
            </label>
          </div>
          <div className="cron-builder-days">
            <span className="cron-builder-label">Day of Week</span>
            <div className="cron-builder-pills">
              <button
                type="button"
                className={fields.dayOfWeek === '*' ? 'cron-pill cron-pill--active' : 'cron-pill'}
                aria-pressed={fields.dayOfWeek === '*'}
                onClick={() => change({ dayOfWeek: '*' })}
              >
                Any
              </button>
              {DAY_PILLS.map(({ label, value }) => (
                <button
                  key={label}
                  type="button"
                  className={days.includes(value) ? 'cron-pill cron-pill--active' : 'cron-pill'}
                  aria-pressed={days.includes(value)}
                  onClick={() => change({ dayOfWeek: toggleDay(fields.dayOfWeek, value) })}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        </>
      )}
    </div>
  );
}
