import { useEffect, useState } from 'react';
import { GetGame } from '../api.js';

// A server's game record, with `installWay`: "steamcmd", "direct" or "manual". Null until it has
// loaded, and when it can't be read, so that callers keep offering what they offer for any game
// until they know better.
export function useGame(gameId) {
  const [game, setGame] = useState(null);
  useEffect(() => {
    if (!gameId) return undefined;
    let live = true;
    GetGame(gameId).then(
      (g) => live && setGame(g ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [gameId]);
  return game;
}

// Whether Mavol can put the game's files on the PC itself (unknown counts as yes).
export const installsItself = (game) => game?.installWay !== 'manual';

// Whether Steam Workshop content can be fetched for the game (unknown counts as yes).
export const hasSteamApp = (game) => !game || String(game.steamAppId ?? '').trim() !== '';
