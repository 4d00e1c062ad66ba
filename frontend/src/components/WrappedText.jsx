// Text whose hyphenated words (file names, paths) break only where they must: a browser breaks a
// line after any hyphen, which cuts a name where it looks whole ("5-alpha-" over "2024-03-09.zip").
// Each such word moves to the next line whole when it fits there, and one longer than the line
// breaks at its last character that fits.
export default function WrappedText({ text }) {
  const parts = String(text ?? '').split(/(\s+)/);
  return parts.map((part, i) =>
    part.includes('-') ? (
      <span key={i} className="unhyphenated">
        {part}
      </span>
    ) : (
      part
    ),
  );
}
