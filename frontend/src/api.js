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
