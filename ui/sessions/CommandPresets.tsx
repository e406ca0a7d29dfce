import type { SavedCommand } from '../app/records';
import { SearchIcon } from '../app/widgets/icons';
import { libraryMatches } from './commandRules';
import { ChevronIcon } from './icons';

export interface CommandPresetsProps {
  savedCommands: readonly SavedCommand[];
  search: string;
  setSearch: (text: string) => void;
  expanded: ReadonlySet<string>;
  toggleExpanded: (name: string) => void;
  selected: readonly string[];
  setSelected: (keys: string[]) => void;
  onAdd: () => void;
  onBack: () => void;
}

export function CommandPresets(props: CommandPresetsProps) {
  const savedTexts = new Set(props.savedCommands.map((c) => c.command));
  const matches = libraryMatches(props.search);
  const n = props.selected.length;

  const toggle = (key: string) =>
    props.setSelected(props.selected.includes(key) ? props.selected.filter((k) => k !== key) : [...props.selected, key]);

  return (
    <div className="commands-presets-overlay">
      <div className="commands-presets-header">
        <button type="button" className="btn btn-sm btn-ghost" onClick={props.onBack}>
          Back
        </button>
        <span className="commands-presets-title">Command Presets</span>
        <span className="commands-presets-count">{n} selected</span>
      </div>
      <div className="commands-search">
        <SearchIcon size={12} />
        <input
          type="text"
          placeholder="Search presets..."
          value={props.search}
          onChange={(e) => props.setSearch(e.target.value)}
        />
        {props.search !== '' && (
          <button type="button" className="commands-search-clear" onClick={() => props.setSearch('')}>
            ×
          </button>
        )}
      </div>
      <div className="commands-presets-list">
        {matches.map(({ category, entries }) => {
          const keys = entries.map((e) => e.key);
          const chosen = keys.filter((k) => props.selected.includes(k)).length;
          const all = chosen === keys.length;
          const open = props.expanded.has(category.name);
          return (
            <div key={category.name} className="commands-presets-category">
              <div className="commands-presets-category-header" onClick={() => props.toggleExpanded(category.name)}>
                <span className={`commands-chevron${open ? ' commands-chevron--open' : ''}`}>
                  <ChevronIcon />
                </span>
                <span className="commands-presets-category-name">{category.name}</span>
                <span className="commands-count">{entries.length}</span>
                <button
                  type="button"
                  className={`commands-presets-select-all${all ? ' commands-presets-select-all--active' : chosen > 0 ? ' commands-presets-select-all--partial' : ''}`}
                  onClick={(e) => {
                    e.stopPropagation();
                    if (all) props.setSelected(props.selected.filter((k) => !keys.includes(k)));
                    else props.setSelected([...props.selected, ...keys.filter((k) => !props.selected.includes(k))]);
                  }}
                >
                  {all ? 'Deselect all' : 'Select all'}
                </button>
              </div>
              {open &&
                entries.map(({ entry, key }) => {
                  const saved = savedTexts.has(entry.command);
                  return (
                    <label key={key} className={`commands-presets-entry${saved ? ' commands-presets-entry--saved' : ''}`}>
                      <input
                        type="checkbox"
                        disabled={saved}
                        checked={props.selected.includes(key)}
                        onChange={() => toggle(key)}
                      />
                      <span className="commands-presets-entry-text">
                        <code className="commands-presets-entry-command">{entry.command}</code>
                        <span className="commands-presets-entry-description">{entry.description}</span>
                      </span>
                      {saved && <span className="commands-badge commands-badge--saved">Saved</span>}
                    </label>
                  );
                })}
            </div>
          );
        })}
      </div>
      <div className="commands-presets-footer">
        <button type="button" className="btn btn-sm btn-primary" disabled={n === 0} onClick={props.onAdd}>
          {`Add ${n} Command${n === 1 ? '' : 's'}`}
        </button>
        <button type="button" className="btn btn-sm" onClick={props.onBack}>
          Cancel
        </button>
      </div>
    </div>
  );
}
