// Text whose hyphenated words (file names, paths) break only where they must: a browser breaks a
// line after any hyphen, which cuts a name where it looks whole ("5-alpha-" over "2024-03-09.zip").
// Each such word moves to the next line whole when it fits there, and one longer than the line
// breaks at its last character that fits. The text between them stays one text node, as plain
// text would be.
export default function WrappedText({ text }) {
  const out = [];
  let plain = '';
  for (const part of String(text ?? '').split(/(\s+)/)) {
    if (!part.includes('-')) {
      plain += part;
      continue;
    }
    if (plain) out.push(plain);
    plain = '';
    out.push(
      <span key={out.length} className="unhyphenated">
        {part}
      </span>,
    );
  }
  if (plain) out.push(plain);
  return out;
}
