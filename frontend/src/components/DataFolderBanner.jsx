import { useEffect, useState } from 'react';
import { DataFolderRefusal } from '../api.js';

// Shown from sign-in on when this window does no work on the data folder, because another Mavol
// window uses it and the two cannot share it: every action here would be refused with the same text.
export default function DataFolderBanner() {
  const [why, setWhy] = useState('');
  useEffect(() => {
    let live = true;
    DataFolderRefusal().then((t) => live && setWhy(typeof t === 'string' ? t : ''), () => {});
    return () => {
      live = false;
    };
  }, []);
  if (!why) return null;
  return (
    <div className="banner banner-bad data-folder-banner" role="alert">
      <div className="banner-title">This window does no work on its data folder.</div>
      <div className="banner-line">{why.charAt(0).toUpperCase() + why.slice(1)}.</div>
    </div>
  );
}
