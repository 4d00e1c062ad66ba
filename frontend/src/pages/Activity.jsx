import { useEffect, useState } from 'react';
import { GetActivity } from '../api.js';
import { clockTime } from '../format.js';
import WrappedText from '../components/WrappedText.jsx';

export default function Activity() {
  const [entries, setEntries] = useState(null);

  useEffect(() => {
    let live = true;
    GetActivity(200).then(
      (list) => live && setEntries(Array.isArray(list) ? list : []),
      () => live && setEntries([]),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <section className="page">
      <header className="page-head">
        <div>
          <h1>Activity</h1>
          <p className="sub">A log of everything Mavol has done</p>
        </div>
      </header>
      <div className="card">
        {entries && entries.length === 0 && <p className="empty">Nothing logged yet.</p>}
        {entries && entries.length > 0 && (
          <ul className="log">
            {entries.map((e) => (
              <li key={e.id} className="log-line">
                <span className={`dot dot-${e.level}`} aria-label={e.level} />
                <span className="mono dim log-time">{clockTime(e.timestamp)}</span>
                <span className="log-msg">
                  <WrappedText text={e.message} />
                </span>
              </li>
            ))}
          </ul>
        )}
      </div>
    </section>
  );
}
