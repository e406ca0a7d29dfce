import type { CommandCategory } from '../app/records';

export interface CommandFormFields {
  command: string;
  description: string;
  scope: 'global' | 'session';
  category: string;
}

export interface CommandFormProps {
  radioName: string;
  descriptionPlaceholder: string;
  commandPlaceholder: string;
  fields: CommandFormFields;
  setFields: (patch: Partial<CommandFormFields>) => void;
  currentSessionId: string | null;
  currentSessionName: string | null;
  categories: readonly CommandCategory[];
  onSave: () => void;
  onCancel: () => void;
}

export function CommandForm(props: CommandFormProps) {
  const { fields, setFields } = props;
  const noSession = props.currentSessionId === null;
  return (
    <div className="commands-form">
      <input
        type="text"
        autoFocus
        placeholder={props.descriptionPlaceholder}
        value={fields.description}
        onChange={(e) => setFields({ description: e.target.value })}
      />
      <textarea
        rows={2}
        spellCheck={false}
        placeholder={props.commandPlaceholder}
        value={fields.command}
        onChange={(e) => setFields({ command: e.target.value })}
      />
      <div className="commands-form-scope">
        <label className="commands-form-radio">
          <input
            type="radio"
            name={props.radioName}
            checked={fields.scope === 'global'}
            onChange={() => setFields({ scope: 'global' })}
          />
          Global
        </label>
        <label className={`commands-form-radio${noSession ? ' commands-form-radio--disabled' : ''}`}>
          <input
            type="radio"
            name={props.radioName}
            disabled={noSession}
            checked={fields.scope === 'session'}
            onChange={() => setFields({ scope: 'session' })}
          />
          {props.currentSessionName ?? 'This Session'}
        </label>
      </div>
      <select value={fields.category} onChange={(e) => setFields({ category: e.target.value })}>
        <option value="">No category</option>
        {props.categories.map((c) => (
          <option key={c.id} value={c.name}>
            {c.name}
          </option>
        ))}
        {fields.category !== '' && !props.categories.some((c) => c.name === fields.category) && (
          <option value={fields.category}>{fields.category}</option>
        )}
      </select>
      <div className="commands-form-actions">
        <button
          type="button"
          className="btn btn-sm btn-primary"
          disabled={fields.command.trim() === ''}
          onClick={props.onSave}
        >
          Save
        </button>
        <button type="button" className="btn btn-sm" onClick={props.onCancel}>
          Cancel
        </button>
      </div>
    </div>
  );
}
