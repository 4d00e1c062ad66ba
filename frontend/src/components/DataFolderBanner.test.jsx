import { describe, expect, it } from 'vitest';
import { render, screen } from '@testing-library/react';
import { installBridge } from '../test/fakeBridge.js';
import DataFolderBanner from './DataFolderBanner.jsx';

describe('data folder banner', () => {
  it('says at once why this window does no work on its data folder', async () => {
    installBridge({ DataFolderRefusal: 'another Mavol window uses this data folder. Close this window and work in the other one' });
    render(<DataFolderBanner />);
    expect(await screen.findByText('This window does no work on its data folder.')).toBeTruthy();
    expect(screen.getByRole('alert').textContent).toContain(
      'Another Mavol window uses this data folder. Close this window and work in the other one.',
    );
  });

  it('shows nothing while the window works on it', async () => {
    const fake = installBridge({ DataFolderRefusal: '' });
    render(<DataFolderBanner />);
    await Promise.resolve();
    expect(fake.callsOf('DataFolderRefusal')).toEqual([[]]);
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
