// Operations the built pages use whose backend is not registered yet. Nothing reachable from
// the sidebar calls them. When an operation lands in the registry, move its line into api.js
// and point the importing pages at api.js.
import { call } from './bridge.js';

// Servers, console and activity
export const GetServers = () => call('GetServers');
export const GetServer = (id) => call('GetServer', id);
export const CreateServer = (input) => call('CreateServer', input);
export const DeleteServer = (id, deleteFiles) => call('DeleteServer', id, deleteFiles);
export const StartServer = (id) => call('StartServer', id);
export const StopServer = (id) => call('StopServer', id);
export const RestartServer = (id) => call('RestartServer', id);
export const GetServerConsole = (id) => call('GetServerConsole', id);
export const SendServerCommand = (id, command) => call('SendServerCommand', id, command);

// Per-server settings and the RCON check
export const GetServerSetting = (id, key) => call('GetServerSetting', id, key);
export const SetServerSetting = (id, key, value) => call('SetServerSetting', id, key, value);
export const TestRcon = (id, password) => call('TestRcon', id, password);

// Crash guard
export const GetCrashState = (id) => call('GetCrashState', id);
export const SetCrashAutoRestart = (id, on) => call('SetCrashAutoRestart', id, on);
export const CancelCrashRestart = (id) => call('CancelCrashRestart', id);
export const DismissCrash = (id) => call('DismissCrash', id);

// Host statistics
export const GetSystemInfo = () => call('GetSystemInfo');

// Game catalogue
export const GetGames = () => call('GetGames');
export const CreateGame = (game) => call('CreateGame', game);
export const UpdateGame = (game) => call('UpdateGame', game);
export const DeleteGame = (id) => call('DeleteGame', id);

// File browser and config editor
export const ListFiles = (id, path) => call('ListFiles', id, path);
export const ReadFile = (id, path) => call('ReadFile', id, path);
export const ValidateConfigFile = (id, path, text) => call('ValidateConfigFile', id, path, text);
export const SaveConfigFile = (id, path, text, force) => call('SaveConfigFile', id, path, text, force);
export const RevertConfigFile = (id, path) => call('RevertConfigFile', id, path);

// Settings, notifications card
export const GetNotifyConfig = () => call('GetNotifyConfig');
export const SetNotifyConfig = (config) => call('SetNotifyConfig', config);
export const TestNotify = () => call('TestNotify');

// Settings, About card
export const GetAutoCheckUpdates = () => call('GetAutoCheckUpdates');
export const SetAutoCheckUpdates = (on) => call('SetAutoCheckUpdates', on);
export const CheckForUpdate = () => call('CheckForUpdate');
export const IsSteamCMDReady = () => call('IsSteamCMDReady');
export const SetupSteamCMD = () => call('SetupSteamCMD');
