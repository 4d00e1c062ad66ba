import { useCallback, useEffect, useState } from 'react';
import { GetAutoUpdateConfig, PostponeAutoUpdate, RunAutoUpdateNow, SetAutoUpdateConfig } from '../api.js';
import { useToast } from '../components/Toast.jsx';
import { formatDate, formatDateTime, formatTimeOfDay } from '../format.js';
import { installsItself, useGame } from './useGame.js';

const HOURS = Array.from({ length: 24 }, (_, h) => h);

export function footerText(config) {
  let text = '';
  const next = formatDateTime(config.nextCheck);
  if (!config.enabled) text = 'Auto-update is off.';
  else if (next) text = `Next update check: ${next}`;
  if (config.lastDay) text += ` · Last checked: ${formatDate(config.lastDay)}`;
  if (config.skipDay) text += ` · Postponed: ${formatDate(config.skipDay)}`;
  return text;
}

export default function AutoUpdateCard({ serverId, gameId }) {
  const toast = useToast();
  const [config, setConfig] = useState(null);
  const game = useGame(gameId);

  const load = useCallback(
    () => GetAutoUpdateConfig(serverId).then(setConfig, (err) => toast.error(err)),
    [serverId, toast],
  );
  useEffect(() => {
    load();
  }, [load]);

  async function save(change) {
    try {
      await SetAutoUpdateConfig(serverId, { ...config, ...change });
    } catch (err) {
      toast.error(err);
    }
    await load();
  }

  async function checkNow() {
    try {
      await RunAutoUpdateNow(serverId);
      toast.ok('Checking for a game update — results appear in Activity and the console.');
    } catch (err) {
      toast.error(err);
    }
  }

  async function postpone() {
    try {
      setConfig(await PostponeAutoUpdate(serverId));
      toast.ok('Next update check postponed.');
    } catch (err) {
      toast.error(err);
    }
  }

  // Without an installer there is nothing to update the files with.
  if (!installsItself(game)) {
    return (
      <div className="card">
        <h2 className="card-title">Auto-update game files</h2>
        <p className="hint">{`${game.name} can't be updated automatically: Mavol has no installer for it.`}</p>
      </div>
    );
  }
  if (!config) return null;
  const off = !config.enabled;
  return (
    <div className="card">
      <h2 className="card-title">Auto-update game files</h2>
      <label className="check">
        <input
          type="checkbox"
          aria-label="Auto-update"
          checked={config.enabled}
          onChange={(e) => save({ enabled: e.target.checked })}
        />
        <span>{config.enabled ? 'On' : 'Off'}</span>
      </label>
      <p className="hint">
        Once a day Mavol checks for a newer server build and, if there is one, stops the server, updates it and starts
        it again.{' '}
        {config.emptyOnly
          ? 'It never disconnects players: if anyone is still on when the 3-hour window ends, it skips to the next day.'
          : 'If players are online it warns them in game (5 min and 1 min, where supported) first.'}
      </p>
      <div className="row-actions">
        <label>
          <span>Daily at </span>
          <select
            aria-label="Daily at"
            value={config.hour}
            disabled={off}
            onChange={(e) => save({ hour: Number(e.target.value) })}
          >
            {HOURS.map((h) => (
              <option key={h} value={h}>
                {formatTimeOfDay(`${h}:00`)}
              </option>
            ))}
          </select>
        </label>
        <label className="check">
          <input
            type="checkbox"
            checked={config.emptyOnly}
            disabled={off}
            onChange={(e) => save({ emptyOnly: e.target.checked })}
          />
          <span>Only when no players are online</span>
        </label>
        <button type="button" className="btn btn-small" onClick={checkNow}>
          Check now
        </button>
        <button type="button" className="btn btn-small" disabled={off} onClick={postpone}>
          Postpone
        </button>
      </div>
      <p className="dim">{footerText(config)}</p>
    </div>
  );
}
