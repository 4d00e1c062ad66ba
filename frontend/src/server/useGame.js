import { useEffect, useState } from 'react';
import { GetGame } from '../api.js';

// A server's game record, with `installWay`: "steamcmd", "direct" or "manual". Undefined while it
// loads and null when it can't be read (or there is no game), so that callers keep offering what
// they offer for any game until they know better.
export function useGame(gameId) {
  const [loaded, setLoaded] = useState({ gameId: null, game: null });
  useEffect(() => {
    if (!gameId) return undefined;
    let live = true;
    const done = (game) => live && setLoaded({ gameId, game });
    GetGame(gameId).then((g) => done(g ?? null), () => done(null));
    return () => {
      live = false;
    };
  }, [gameId]);
  if (!gameId) return null;
  return loaded.gameId === gameId ? loaded.game : undefined;
}

// Whether Mavol can put the game's files on the PC itself (unknown counts as yes).
export const installsItself = (game) => game?.installWay !== 'manual';

// Whether Steam Workshop content can be fetched for the game (unknown counts as yes).
export const hasSteamApp = (game) => !game || String(game.steamAppId ?? '').trim() !== '';
