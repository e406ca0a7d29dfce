import { useEffect, useState } from 'react';
import { parseBoundedInteger } from './numberField';

interface BoundedNumberFieldProps {
  id: string;
  value: number;
  min: number;
  max: number;
  /** The limits the field's arrows offer, when they are narrower than what is accepted. */
  inputMin?: number;
  inputMax?: number;
  onCommit: (value: number) => void;
}

/**
 * A number field that keeps what is typed as its own text and hands on only whole numbers
 * within the bounds. Leaving the field shows the stored value again.
 */
export function BoundedNumberField({ id, value, min, max, inputMin = min, inputMax = max, onCommit }: BoundedNumberFieldProps) {
  const [text, setText] = useState(() => String(value));
  const [editing, setEditing] = useState(false);

  useEffect(() => {
    if (!editing) setText(String(value));
  }, [value, editing]);

  return (
    <input
      id={id}
      type="number"
      min={inputMin}
      max={inputMax}
      step={1}
      value={text}
      onFocus={() => setEditing(true)}
      onBlur={() => {
        setEditing(false);
        setText(String(value));
      }}
      onChange={(event) => {
        const next = event.target.value;
        setText(next);
        const parsed = parseBoundedInteger(next, min, max);
        if (parsed !== null && parsed !== value) onCommit(parsed);
      }}
    />
  );
}
