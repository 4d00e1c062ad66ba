const CLASS = { running: 'on', starting: 'busy', stopping: 'busy', crashed: 'bad' };

export default function StatusLight({ status }) {
  return <span className={`light light-${CLASS[status] ?? 'off'}`} title={status} aria-hidden="true" />;
}
