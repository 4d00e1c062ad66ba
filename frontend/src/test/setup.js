import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetServerDeletes } from '../components/ServerDelete.jsx';

afterEach(() => {
  cleanup();
  resetServerDeletes();
  localStorage.clear();
  delete window.mavol;
});
