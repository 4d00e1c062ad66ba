import { useEffect, useState } from 'react';
import { GetGame, GetServer } from '../api.js';

// A server's game record, with `installWay`: "steamcmd", "direct" or "manual". Given the game's id,
// or else the server's. Null until it has loaded, and when it can't be read, so that callers keep
// offering what they offer for any game until they know better.
export function useGame({ gameId, serverId }) {
  const [game, setGame] = useState(null);
  useEffect(() => {
    if (!gameId && !serverId) return undefined;
    let live = true;
    const id = gameId ? Promise.resolve(gameId) : GetServer(serverId).then((s) => s?.gameId);
    id.then((gid) => GetGame(gid)).then(
      (g) => live && setGame(g ?? null),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [gameId, serverId]);
  return game;
}

// Whether Mavol can put the game's files on the PC itself (unknown counts as yes).
export const installsItself = (game) => game?.installWay !== 'manual';

// Whether Steam Workshop content can be fetched for the game (unknown counts as yes).
export const hasSteamApp = (game) => !game || String(game.steamAppId ?? '').trim() !== '';
