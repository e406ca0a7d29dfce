import { useEffect, useId, useRef } from 'react';
import { shortcutSections } from './shortcuts';

export function ShortcutsDialog({ onClose }: { onClose: () => void }) {
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const titleId = `${useId()}-title`;
  const sections = shortcutSections(navigator.platform ?? '');

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') closeRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div
      className="dialog-overlay"
      onClick={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} style={{ maxWidth: 520 }}>
        <div className="dialog-header">
          <h2 id={titleId} className="dialog-title">
            Keyboard Shortcuts
          </h2>
          <button type="button" className="dialog-close" onClick={onClose}>
            ✕
          </button>
        </div>
        <div className="dialog-body">
          {sections.map((section) => (
            <section key={section.title} className="shortcuts-section">
              <h3 className="shortcuts-section-title">{section.title}</h3>
              {section.shortcuts.map((shortcut) => (
                <div key={shortcut.description} className="shortcuts-row">
                  <span className="shortcuts-description">{shortcut.description}</span>
                  <kbd className="shortcuts-key">{shortcut.keys}</kbd>
                </div>
              ))}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
