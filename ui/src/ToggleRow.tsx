import { useId } from 'preact/hooks';

interface ToggleRowProps {
  label: string;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** Id of a text that says more, such as why the switch is disabled; read before the hint. */
  describedBy?: string;
}

/**
 * A switch: the row is a label around a hidden checkbox, so a click anywhere
 * on it flips the checkbox, and the keyboard reaches it like any checkbox.
 * The label text names it and the hint describes it for assistive technology.
 */
export function ToggleRow({ label, hint, checked, onChange, disabled, describedBy }: ToggleRowProps) {
  const id = useId();
  return (
    <label class="toggle-row">
      <span class="toggle-wrap">
        <input
          type="checkbox"
          checked={checked}
          disabled={disabled}
          aria-labelledby={`${id}-label`}
          aria-describedby={describedBy ? `${describedBy} ${id}-hint` : `${id}-hint`}
          onChange={(e) => onChange(e.currentTarget.checked)}
          // Space flips a checkbox by itself; Enter does the same here.
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !disabled) {
              e.preventDefault();
              onChange(!checked);
            }
          }}
        />
        <span class="toggle-slider" aria-hidden="true" />
      </span>
      <span>
        <span class="toggle-label" id={`${id}-label`}>
          {label}
        </span>
        <span class="toggle-hint" id={`${id}-hint`}>
          {hint}
        </span>
      </span>
    </label>
  );
}
