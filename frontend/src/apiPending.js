// Operations the built pages use whose backend is not registered yet. Nothing reachable from
// the window calls them. When an operation lands in the registry, move its line into api.js
// and point the importing pages at api.js.
import { call } from './bridge.js';

// File browser: config validation, save with a backup copy, revert
export const ValidateConfigFile = (id, path, text) => call('ValidateConfigFile', id, path, text);
export const SaveConfigFile = (id, path, text, force) => call('SaveConfigFile', id, path, text, force);
export const RevertConfigFile = (id, path) => call('RevertConfigFile', id, path);

// Settings, About card
export const GetAutoCheckUpdates = () => call('GetAutoCheckUpdates');
export const SetAutoCheckUpdates = (on) => call('SetAutoCheckUpdates', on);
export const CheckForUpdate = () => call('CheckForUpdate');
