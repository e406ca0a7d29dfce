import { useState } from 'react';
import type { CronEntry } from '../app/backendTypes';
import { ModalDialog } from '../app/widgets/ModalDialog';
import { CronScheduleBuilder } from './CronScheduleBuilder';
import { LINE_BREAK_MESSAGE, describeCronExpression, hasLineBreak } from './cronExpression';

export interface CronEntryDialogProps {
  entry: CronEntry;
  onSave: (entry: CronEntry, schedule: string, command: string, enabled: boolean) => void;
  onCancel: () => void;
}

export function CronEntryDialog({ entry, onSave, onCancel }: CronEntryDialogProps) {
  const [schedule, setSchedule] = useState(entry.schedule);
  const [command, setCommand] = useState(entry.command);
  const [enabled, setEnabled] = useState(entry.enabled);
  const brokenLine = hasLineBreak(schedule) || hasLineBreak(command);

  return (
    <ModalDialog title="Edit Cron Job" onClose={onCancel} maxWidth={520} className="cron-dialog" closeOnEscape={false}>
      <div className="dialog-body">
        <div className="form-group">
          <label className="form-label" htmlFor="cron-dialog-expression">
            Cron Expression
          </label>
          <input
            id="cron-dialog-expression"
            type="text"
            className="cron-dialog-expression"
            placeholder="* * * * *"
            value={schedule}
            onChange={(e) => setSchedule(e.target.value)}
          />
          <div className="cron-dialog-preview">{describeCronExpression(schedule)}</div>
        </div>
        <div className="form-group">
          <span className="form-label">Schedule Builder</span>
          <CronScheduleBuilder schedule={schedule} onChange={setSchedule} compact />
        </div>
        <div className="form-group">
          <label className="form-label" htmlFor="cron-dialog-command">
            Command
          </label>
          <textarea
            id="cron-dialog-command"
            className="cron-dialog-command"
            rows={3}
            placeholder="/path/to/command --flags"
            value={command}
            onChange={(e) => setCommand(e.target.value)}
          />
          {brokenLine && (
            <div className="cron-dialog-error" role="alert">
              {LINE_BREAK_MESSAGE}
            </div>
          )}
        </div>
        <label className="cron-switch">
          <input type="checkbox" checked={enabled} onChange={(e) => setEnabled(e.target.checked)} />
          <span className="cron-switch-track" aria-hidden="true" />
          <span>{enabled ? 'Enabled' : 'Disabled'}</span>
        </label>
      </div>
      <div className="dialog-footer">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button
          type="button"
          className="btn btn-primary"
          disabled={schedule.trim() === '' || brokenLine}
          onClick={() => onSave(entry, schedule, command, enabled)}
        >
          Save
        </button>
      </div>
    </ModalDialog>
  );
}
