import { describe, expect, it } from 'vitest';
import { isTyping, keyName } from '../src/keys';

describe('keys', () => {
  it.each([
    [{ tagName: 'INPUT', type: 'text' }, true],
    [{ tagName: 'INPUT', type: 'number' }, true],
    [{ tagName: 'INPUT', type: 'search' }, true],
    [{ tagName: 'INPUT', type: 'range' }, true],
    [{ tagName: 'INPUT', type: 'checkbox' }, false],
    [{ tagName: 'SELECT' }, true],
    [{ tagName: 'TEXTAREA' }, true],
    [{ tagName: 'DIV', isContentEditable: true }, true],
    [{ tagName: 'BUTTON' }, false],
    [null, false],
  ])('typing in %j: %s', (el, typing) => {
    expect(isTyping(el as any)).toBe(typing);
  });

  it.each([
    [{ key: 'z', ctrlKey: true }, 'ctrl+z'],
    [{ key: 'Z', ctrlKey: true, shiftKey: true }, 'ctrl+shift+z'],
    [{ key: 'z', metaKey: true }, 'ctrl+z'],
    [{ key: 'ArrowRight', shiftKey: true }, 'shift+arrowright'],
    [{ key: '?', shiftKey: true }, '?'],
    [{ key: ' ' }, 'space'],
    [{ key: 'K' , shiftKey: true }, 'shift+k'],
    [{ key: 'Delete' }, 'delete'],
  ])('%j is %s', (e, name) => {
    expect(keyName({ ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...e })).toBe(name);
  });
});
