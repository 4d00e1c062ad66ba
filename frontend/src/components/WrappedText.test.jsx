import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import WrappedText from './WrappedText.jsx';

// Each child as its text, a compound word as [its text nodes between breaks].
const shape = (node) =>
  [...node.childNodes].map((n) => {
    if (n.nodeType === Node.TEXT_NODE) return n.data;
    if (n.nodeName === 'WBR') return '|';
    return `[${n.className}:${shape(n).join('')}]`;
  });
const nodes = (text) => shape(render(<p>{<WrappedText text={text} />}</p>).container.firstChild);

describe('wrapped text', () => {
  it.each([
    ['Game saved.', ['Game saved.']],
    ['Its files stay in /srv/my-world now.', ['Its files stay in ', '[compound:/srv/my-|world]', ' now.']],
    ['a-b c-d', ['[compound:a-|b]', ' ', '[compound:c-|d]']],
    ['', []],
    // A break after every "-" and "_", runs of them kept together, none at either end.
    ['7-main-world-2026-03-09_140509.zip', ['[compound:7-|main-|world-|2026-|03-|09_|140509.zip]']],
    ['__a--b_', ['[compound:__a--|b_]']],
    ['a file_name', ['a ', '[compound:file_|name]']],
  ])('%j keeps its plain text whole and breaks its compound words after "-" and "_"', (text, expected) => {
    expect(nodes(text)).toEqual(expected);
  });

  it('keeps each part between breaks one text node', () => {
    const { container } = render(<WrappedText text="5-alpha-2024-03-09_140509.zip" />);
    const word = container.querySelector('.compound');
    expect([...word.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data)).toEqual([
      '5-',
      'alpha-',
      '2024-',
      '03-',
      '09_',
      '140509.zip',
    ]);
    expect(word.textContent).toBe('5-alpha-2024-03-09_140509.zip');
  });
});
