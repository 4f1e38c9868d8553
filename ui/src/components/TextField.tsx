import type { InputHTMLAttributes, ReactNode, Ref, SelectHTMLAttributes } from "react";
import { cx } from "./cx";
import styles from "./Field.module.css";

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: ReactNode;
  error?: ReactNode;
  ref?: Ref<HTMLInputElement>;
}

function idFrom(prefix: string, id: string | undefined, label: ReactNode): string | undefined {
  if (id) return id;
  if (typeof label === "string" || typeof label === "number") return `${prefix}${label}`;
  return undefined;
}

function hasText(error: ReactNode): boolean {
  return error !== undefined && error !== null && error !== false && error !== "";
}

/** Label above, control, error line below: the layout both fields share. */
function FieldFrame(props: {
  label: ReactNode;
  controlId: string | undefined;
  error: ReactNode;
  errorId?: string;
  className?: string;
  children: ReactNode;
}) {
  return (
    <div className={cx(styles.field, props.className)}>
      {props.label !== undefined && (
        <label className={styles.label} htmlFor={props.controlId}>
          {props.label}
        </label>
      )}
      {props.children}
      {hasText(props.error) && (
        <div id={props.errorId} role="alert" className={styles.error}>
          {props.error}
        </div>
      )}
    </div>
  );
}

export function TextField({ label, error, id, className, ...rest }: TextFieldProps) {
  const inputId = idFrom("input-", id, label);
  const errorId = inputId ? `${inputId}-error` : undefined;
  const invalid = hasText(error);
  return (
    <FieldFrame label={label} controlId={inputId} error={error} errorId={errorId} className={className}>
      <input
        id={inputId}
        className={cx(styles.control, invalid && styles.invalid)}
        aria-invalid={invalid || undefined}
        aria-describedby={invalid ? errorId : undefined}
        {...rest}
      />
    </FieldFrame>
  );
}

export interface SelectOption {
  value: string;
  label: ReactNode;
}

export interface SelectFieldProps extends Omit<SelectHTMLAttributes<HTMLSelectElement>, "onChange"> {
  label?: ReactNode;
  error?: ReactNode;
  options: SelectOption[];
  onChange?: (value: string) => void;
  ref?: Ref<HTMLSelectElement>;
}

export function SelectField({ label, error, options, onChange, id, className, ...rest }: SelectFieldProps) {
  const selectId = idFrom("select-", id, label);
  const invalid = hasText(error);
  return (
    <FieldFrame label={label} controlId={selectId} error={error} className={className}>
      <select
        id={selectId}
        className={cx(styles.control, invalid && styles.invalid)}
        aria-invalid={invalid || undefined}
        onChange={(event) => onChange?.(event.target.value)}
        {...rest}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </FieldFrame>
  );
}
