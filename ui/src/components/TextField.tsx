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

export function TextField({ label, error, id, className, ...rest }: TextFieldProps) {
  const inputId = idFrom("input-", id, label);
  const errorId = inputId ? `${inputId}-error` : undefined;
  const hasError = error !== undefined && error !== null && error !== false && error !== "";
  return (
    <div className={cx(styles.field, className)}>
      {label !== undefined && (
        <label className={styles.label} htmlFor={inputId}>
          {label}
        </label>
      )}
      <input
        id={inputId}
        className={cx(styles.control, hasError && styles.invalid)}
        aria-invalid={hasError || undefined}
        aria-describedby={hasError ? errorId : undefined}
        {...rest}
      />
      {hasError && (
        <div id={errorId} role="alert" className={styles.error}>
          {error}
        </div>
      )}
    </div>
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
  const hasError = error !== undefined && error !== null && error !== false && error !== "";
  return (
    <div className={cx(styles.field, className)}>
      {label !== undefined && (
        <label className={styles.label} htmlFor={selectId}>
          {label}
        </label>
      )}
      <select
        id={selectId}
        className={cx(styles.control, hasError && styles.invalid)}
        aria-invalid={hasError || undefined}
        onChange={(event) => onChange?.(event.target.value)}
        {...rest}
      >
        {options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
      {hasError && (
        <div role="alert" className={styles.error}>
          {error}
        </div>
      )}
    </div>
  );
}
