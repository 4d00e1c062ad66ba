import { describe, expect, it } from 'vitest';
import { render } from '@testing-library/react';
import WrappedText from './WrappedText.jsx';

const nodes = (text) =>
  [...render(<p>{<WrappedText text={text} />}</p>).container.firstChild.childNodes].map((n) =>
    n.nodeType === Node.TEXT_NODE ? n.data : `[${n.className}:${n.textContent}]`,
  );

describe('wrapped text', () => {
  it.each([
    ['Game saved.', ['Game saved.']],
    ['Its files stay in /srv/my-world now.', ['Its files stay in ', '[unhyphenated:/srv/my-world]', ' now.']],
    ['a-b c-d', ['[unhyphenated:a-b]', ' ', '[unhyphenated:c-d]']],
    ['', []],
  ])('%j keeps its plain text whole and its hyphenated words apart', (text, expected) => {
    expect(nodes(text)).toEqual(expected);
  });
});
