import { useState } from 'react';
import Modal from './Modal.jsx';
import { useToast } from './Toast.jsx';

// Asks before an action that cannot be undone. `onConfirm` runs the action and resolves with the
// text of the success toast; a failure is shown as its error and the dialog stays open. Once
// confirmed it stays until the action ends: the action goes on whatever the dialog does, and only
// the dialog can say how it ended. `held` disables the confirmation while what the dialog shows
// would refuse it; `wide` makes room for a long name.
export default function ConfirmDialog({ title, confirmLabel, busyLabel, held = false, wide, onConfirm, onClose, onDone, children }) {
  const toast = useToast();
  const [busy, setBusy] = useState(false);

  async function confirm() {
    setBusy(true);
    try {
      toast.ok(await onConfirm());
      onDone();
    } catch (err) {
      toast.error(err);
      setBusy(false);
    }
  }

  return (
    <Modal title={title} wide={wide} onClose={busy ? undefined : onClose}>
      {children}
      <div className="actions">
        <button type="button" className="btn btn-ghost" onClick={onClose} disabled={busy}>
          Cancel
        </button>
        <button type="button" className="btn btn-danger" onClick={confirm} disabled={busy || held}>
          {busy ? busyLabel : confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
