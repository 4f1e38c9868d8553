import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import styles from "./Toast.module.css";

export const DEFAULT_TOAST_DURATION_MS = 4000;
export const MAX_TOASTS = 3;

export interface ToastOptions {
  message: ReactNode;
  duration?: number;
  actionLabel?: ReactNode;
  onAction?: () => void;
}

interface QueuedToast extends ToastOptions {
  id: number;
}

export interface ToastApi {
  show: (toast: ToastOptions) => void;
}

const ToastContext = createContext<ToastApi | null>(null);

export function ToastProvider({ children }: { children?: ReactNode }) {
  const [toasts, setToasts] = useState<QueuedToast[]>([]);
  const nextId = useRef(1);

  const show = useCallback((toast: ToastOptions) => {
    const id = nextId.current++;
    setToasts((current) => [...current, { ...toast, id }].slice(-MAX_TOASTS));
  }, []);

  const remove = useCallback((id: number) => {
    setToasts((current) => current.filter((toast) => toast.id !== id));
  }, []);

  const api = useMemo<ToastApi>(() => ({ show }), [show]);
  return (
    <ToastContext.Provider value={api}>
      {children}
      <div className={styles.stack}>
        {toasts.map((toast) => (
          <Toast key={toast.id} toast={toast} onExpire={remove} />
        ))}
      </div>
    </ToastContext.Provider>
  );
}

export function useToast(): ToastApi {
  const api = useContext(ToastContext);
  if (!api) throw new Error("useToast must be used within ToastProvider");
  return api;
}

function Toast({ toast, onExpire }: { toast: QueuedToast; onExpire: (id: number) => void }) {
  const { id, duration = DEFAULT_TOAST_DURATION_MS } = toast;
  // A toast pushed out by newer ones unmounts, which also cancels its timer.
  useEffect(() => {
    const timer = window.setTimeout(() => onExpire(id), duration);
    return () => window.clearTimeout(timer);
  }, [id, duration, onExpire]);

  return (
    <div className={styles.toast} role="status" aria-live="polite">
      <span className={styles.message}>{toast.message}</span>
      {toast.actionLabel !== undefined && (
        <button type="button" className={styles.action} onClick={() => toast.onAction?.()}>
          {toast.actionLabel}
        </button>
      )}
    </div>
  );
}
