import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { CronScheduleBuilder } from '../../../ui/tools/CronScheduleBuilder';

// Keeps the schedule the builder reports, as its owner does.
function Harness({ initial, onChange }: { initial: string; onChange: (s: string) => void }) {
  const [schedule, setSchedule] = useState(initial);
  return (
    <CronScheduleBuilder
      schedule={schedule}
      onChange={(next) => {
        setSchedule(next);
        onChange(next);
      }}
    />
  );
}

function setup(initial: string) {
  const onChange = vi.fn();
  render(<Harness initial={initial} onChange={onChange} />);
  return { onChange, user: userEvent.setup() };
}

const pill = (name: string) => screen.getByRole('button', { name });

describe('CronScheduleBuilder', () => {
  it('adds and removes days from the pills, reading 1-5 as Monday only', async () => {
    const { onChange, user } = setup('0 9 * * 1-5');
    expect(pill('Mon')).toHaveAttribute('aria-pressed', 'true');
    expect(pill('Tue')).toHaveAttribute('aria-pressed', 'false');
    await user.click(pill('Wed'));
    expect(onChange).toHaveBeenLastCalledWith('0 9 * * 1,3');
    await user.click(pill('Sun'));
    expect(onChange).toHaveBeenLastCalledWith('0 9 * * 0,1,3');
    await user.click(pill('Any'));
    expect(onChange).toHaveBeenLastCalledWith('0 9 * * *');
    expect(pill('Any')).toHaveAttribute('aria-pressed', 'true');
    expect(screen.getByText('Every day at 9:00 AM')).toBeInTheDocument();
  });

  it('turns a shortcut into five fields at the first change', () => {
    const { onChange } = setup('@reboot');
    fireEvent.change(screen.getByPlaceholderText('0-59 or *'), { target: { value: '5' } });
    expect(onChange).toHaveBeenLastCalledWith('5 0 * * *');
  });

  it('keeps a month it cannot show until another one is picked', () => {
    const { onChange } = setup('0 9 * 1-6 *');
    const month = screen.getByRole('combobox') as HTMLSelectElement;
    expect(month.value).toBe('1-6');
    fireEvent.change(screen.getByPlaceholderText('0-23 or *'), { target: { value: '10' } });
    expect(onChange).toHaveBeenLastCalledWith('0 10 * 1-6 *');
    fireEvent.change(month, { target: { value: '12' } });
    expect(onChange).toHaveBeenLastCalledWith('0 10 * 12 *');
  });

  it('passes the raw text on unchanged', async () => {
    const { onChange, user } = setup('0 9 * * *');
    await user.click(screen.getByRole('button', { name: 'Raw' }));
    const raw = screen.getByPlaceholderText('* * * * *');
    fireEvent.change(raw, { target: { value: '*/7  *' } });
    expect(onChange).toHaveBeenLastCalledWith('*/7  *');
    expect(document.querySelector('.cron-builder-description')).toHaveTextContent('*/7  *', {
      normalizeWhitespace: false,
    });
  });
});
