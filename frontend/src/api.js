// Every operation the application binds into the page, one per line. A test on the C++ side
// reads the names from this file and compares them with the operation registry, so keep each
// line in the shape of those below: an exported const arrow that calls the operation of its name.
import { call } from './bridge.js';

export { on } from './bridge.js';

export const GetVersion = () => call('GetVersion');
export const GetDataDir = () => call('GetDataDir');

export const IsSetup = () => call('IsSetup');
export const CompleteSetup = (username, password) => call('CompleteSetup', username, password);
export const Login = (username, password) => call('Login', username, password);
export const Logout = () => call('Logout');
export const ChangePassword = (username, currentPassword, newPassword) => call('ChangePassword', username, currentPassword, newPassword);
export const GetUsers = () => call('GetUsers');
export const CreateAccount = (username, password, role) => call('CreateAccount', username, password, role);
export const DeleteAccount = (id) => call('DeleteAccount', id);
export const ResetUserPassword = (id, password) => call('ResetUserPassword', id, password);

export const GetActivity = (limit) => call('GetActivity', limit);

export const GetServerSetting = (id, key) => call('GetServerSetting', id, key);
export const SetServerSetting = (id, key, value) => call('SetServerSetting', id, key, value);
export const SendServerCommand = (id, command) => call('SendServerCommand', id, command);
export const TestRcon = (id, password) => call('TestRcon', id, password);

export const GetServers = () => call('GetServers');
export const GetServer = (id) => call('GetServer', id);
export const CreateServer = (input) => call('CreateServer', input);
export const UpdateServer = (server) => call('UpdateServer', server);
export const DeleteServer = (id, deleteFiles) => call('DeleteServer', id, deleteFiles);
export const CheckDeleteServer = (id) => call('CheckDeleteServer', id);
export const StartServer = (id) => call('StartServer', id);
export const StopServer = (id) => call('StopServer', id);
export const RestartServer = (id) => call('RestartServer', id);
export const GetServerConsole = (id) => call('GetServerConsole', id);
export const ListCutWork = () => call('ListCutWork');
export const TakeServerFolder = (id) => call('TakeServerFolder', id);
export const EndServerImport = (id) => call('EndServerImport', id);

export const GetGames = () => call('GetGames');
export const GetGame = (id) => call('GetGame', id);
export const CreateGame = (game) => call('CreateGame', game);
export const UpdateGame = (game) => call('UpdateGame', game);
export const DeleteGame = (id) => call('DeleteGame', id);

export const ListFiles = (id, path) => call('ListFiles', id, path);
export const ReadFile = (id, path) => call('ReadFile', id, path);
export const WriteFile = (id, path, content) => call('WriteFile', id, path, content);
export const CreateFolder = (id, path) => call('CreateFolder', id, path);
export const DeleteFile = (id, path) => call('DeleteFile', id, path);
export const ValidateConfigFile = (id, path, text) => call('ValidateConfigFile', id, path, text);
export const SaveConfigFile = (id, path, text, force) => call('SaveConfigFile', id, path, text, force);
export const RevertConfigFile = (id, path) => call('RevertConfigFile', id, path);

export const GetSystemInfo = () => call('GetSystemInfo');
export const GetNotifyConfig = () => call('GetNotifyConfig');
export const SetNotifyConfig = (config) => call('SetNotifyConfig', config);
export const TestNotify = () => call('TestNotify');

export const GetPerformance = (id, range) => call('GetPerformance', id, range);

export const GetCrashState = (id) => call('GetCrashState', id);
export const SetCrashAutoRestart = (id, on) => call('SetCrashAutoRestart', id, on);
export const CancelCrashRestart = (id) => call('CancelCrashRestart', id);
export const DismissCrash = (id) => call('DismissCrash', id);

export const IsSteamCMDReady = () => call('IsSteamCMDReady');
export const SetupSteamCMD = () => call('SetupSteamCMD');
export const ServerHasFiles = (id) => call('ServerHasFiles', id);
export const ServerRunsElsewhere = (id) => call('ServerRunsElsewhere', id);
export const DataFolderRefusal = () => call('DataFolderRefusal');
export const DataFolderCopy = () => call('DataFolderCopy');
export const TakeOverDataFolder = (record) => call('TakeOverDataFolder', record);
export const InstallServerFiles = (id) => call('InstallServerFiles', id);
export const GetPlayers = (id) => call('GetPlayers', id);
export const PlayerAction = (id, action, name, playerId, text) => call('PlayerAction', id, action, name, playerId, text);
export const GetPlayerVisibility = (id) => call('GetPlayerVisibility', id);

export const GetBackups = (id) => call('GetBackups', id);
export const CreateBackup = (id) => call('CreateBackup', id);
export const RestoreBackup = (id) => call('RestoreBackup', id);
export const DeleteBackup = (id) => call('DeleteBackup', id);
export const GetRestoring = (serverId) => call('GetRestoring', serverId);

export const GetSnapshots = (id) => call('GetSnapshots', id);
export const CreateSnapshot = (id, label) => call('CreateSnapshot', id, label);
export const RestoreSnapshot = (id) => call('RestoreSnapshot', id);
export const DeleteSnapshot = (id) => call('DeleteSnapshot', id);

export const GetScheduledTasks = (id) => call('GetScheduledTasks', id);
export const CreateScheduledTask = (task) => call('CreateScheduledTask', task);
export const UpdateScheduledTask = (task) => call('UpdateScheduledTask', task);
export const DeleteScheduledTask = (id) => call('DeleteScheduledTask', id);

export const GetAutoUpdateConfig = (id) => call('GetAutoUpdateConfig', id);
export const SetAutoUpdateConfig = (id, config) => call('SetAutoUpdateConfig', id, config);
export const PostponeAutoUpdate = (id) => call('PostponeAutoUpdate', id);
export const RunAutoUpdateNow = (id) => call('RunAutoUpdateNow', id);

export const GetOffsiteConfig = () => call('GetOffsiteConfig');
export const SetOffsiteConfig = (config) => call('SetOffsiteConfig', config);
export const TestOffsite = (config) => call('TestOffsite', config);
export const GetOffsiteStatus = () => call('GetOffsiteStatus');

export const GetRemoteAccess = () => call('GetRemoteAccess');
export const SetRemoteAccess = (on) => call('SetRemoteAccess', on);
export const StartRemotePairing = () => call('StartRemotePairing');
export const CancelRemotePairing = () => call('CancelRemotePairing');
export const AnswerRemotePairing = (reqId, allow) => call('AnswerRemotePairing', reqId, allow);
export const RevokeRemoteDevice = (id) => call('RevokeRemoteDevice', id);
export const RevokeAllRemoteDevices = () => call('RevokeAllRemoteDevices');
export const GetAccount = () => call('GetAccount');
export const SignInAccount = () => call('SignInAccount');
export const AnswerAccountLink = (reqId, allow) => call('AnswerAccountLink', reqId, allow);
export const SignOutAccount = () => call('SignOutAccount');
export const EnrollAccount = (token) => call('EnrollAccount', token);

export const CheckForUpdate = () => call('CheckForUpdate');
export const GetPendingUpdate = () => call('GetPendingUpdate');
export const GetAutoCheckUpdates = () => call('GetAutoCheckUpdates');
export const SetAutoCheckUpdates = (on) => call('SetAutoCheckUpdates', on);
export const GetSelfUpdatePrefs = () => call('GetSelfUpdatePrefs');
export const SnoozeUpdate = (until) => call('SnoozeUpdate', until);
export const ScheduleUpdate = (at, force) => call('ScheduleUpdate', at, force);
export const CancelScheduledUpdate = () => call('CancelScheduledUpdate');
export const SetUpdateWhenEmpty = (on) => call('SetUpdateWhenEmpty', on);
export const GetOccupiedServers = () => call('GetOccupiedServers');
export const InstallUpdate = (warn) => call('InstallUpdate', warn);

export const GetGameSettings = (id) => call('GetGameSettings', id);
export const SetGameSettings = (id, values) => call('SetGameSettings', id, values);

export const GetConnectInfo = (id) => call('GetConnectInfo', id);
export const OpenServerPort = (id) => call('OpenServerPort', id);
export const CloseServerPort = (id) => call('CloseServerPort', id);
export const GetFirewallStatus = (id) => call('GetFirewallStatus', id);
export const AddFirewallRules = (id) => call('AddFirewallRules', id);
export const RemoveFirewallRules = (id) => call('RemoveFirewallRules', id);
export const DeclineFirewall = (id) => call('DeclineFirewall', id);
export const GetFirewallMode = () => call('GetFirewallMode');
export const GetFirewallSupported = () => call('GetFirewallSupported');
export const SetFirewallMode = (mode) => call('SetFirewallMode', mode);
export const GetMods = (id) => call('GetMods', id);
export const InstallWorkshopMod = (id, itemId) => call('InstallWorkshopMod', id, itemId);
export const RemoveMod = (modId) => call('RemoveMod', modId);
export const GetModUpdates = (id) => call('GetModUpdates', id);
export const CheckModUpdates = (id) => call('CheckModUpdates', id);
export const PickServerFolder = () => call('PickServerFolder');
export const ScanImportFolder = (path, gameId) => call('ScanImportFolder', path, gameId);
export const ImportServer = (input) => call('ImportServer', input);
