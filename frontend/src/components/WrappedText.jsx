// Text whose compound words (file names, paths: parts joined by "-" or "_") break only where they
// must. A browser breaks a line after any hyphen, which cuts a name where it looks whole
// ("5-alpha-" over "2024-03-09.zip"), and never at "_" or at a hyphen before a digit, so a name
// longer than the line is cut in the middle of a part ("…-main-worl" over "d-2026…"). Each such
// word moves to the next line whole when it fits there; one longer than the line breaks after its
// last "-" or "_" that fits, and inside a part only when that part alone is longer than the line.
// The text between breaks stays one text node, as plain text would be.
const JOINED = /[-_]/;

function Compound({ word }) {
  const parts = word.split(/(?<=[^-_][-_]+)(?=[^-_])/);
  return (
    <span className="compound">
      {parts.flatMap((p, i) => (i === 0 ? [p] : [<wbr key={i} />, p]))}
    </span>
  );
}

export default function WrappedText({ text }) {
  const out = [];
  let plain = '';
  for (const part of String(text ?? '').split(/(\s+)/)) {
    if (!JOINED.test(part)) {
      plain += part;
      continue;
    }
    if (plain) out.push(plain);
    plain = '';
    out.push(<Compound key={out.length} word={part} />);
  }
  if (plain) out.push(plain);
  return out;
}
