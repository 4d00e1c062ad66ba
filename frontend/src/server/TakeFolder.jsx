import { TakeServerFolder } from '../api.js';
import ConfirmDialog from '../components/ConfirmDialog.jsx';
import WrappedText from '../components/WrappedText.jsx';

// The refusal of work on a server imported in place whose path now holds another folder with files
// in it: it offers to take that folder as the server's from then on.
export const offersTakeFolder = (err) => String(err?.message ?? err).endsWith('or take the folder that is there now');

// Asks before the server takes the folder now at its path; it names the folder.
export default function TakeFolderDialog({ server, onClose, onDone }) {
  return (
    <ConfirmDialog
      title="Take the folder that is there now"
      confirmLabel="Take this folder"
      busyLabel="Taking…"
      wide
      onConfirm={async () => {
        await TakeServerFolder(server.id);
        return `“${server.name}” now uses the folder at its path.`;
      }}
      onClose={onClose}
      onDone={onDone}
    >
      <p>
        The folder at <WrappedText text={`“${server.directory}”`} /> is not the one “{server.name}” was imported from.
        Take it only if it holds this server's files: from then on Mavol starts, backs up and restores the server in it.
      </p>
    </ConfirmDialog>
  );
}
