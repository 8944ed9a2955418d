import { describe, expect, it } from 'vitest';
import { isTyping, keyName, onKey } from '../src/keys';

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

describe('the desk takes a key unless a control in focus owns it', () => {
  const press = (key: string, target: any) => {
    let taken = false;
    onKey({ key, target, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, defaultPrevented: false,
      preventDefault: () => (taken = true) } as any);
    return taken;
  };
  it.each([
    [' ', { tagName: 'BODY' }, true],
    [' ', { tagName: 'BUTTON' }, false],
    ['Enter', { tagName: 'INPUT', type: 'checkbox' }, false],
    ['k', { tagName: 'BUTTON' }, true],
    ['k', { tagName: 'INPUT', type: 'text' }, false],
    ['x', { tagName: 'BODY' }, false],
  ])('%j on %j taken: %s', (key, target, taken) => {
    expect(press(key, target)).toBe(taken);
  });
});

describe('Ctrl+O opens the project screen', () => {
  it('from the desk, and the key sheet lists it; Esc closes it again', async () => {
    const { projectsOpen } = await import('../src/projects');
    const { BINDINGS } = await import('../src/keys');
    const key = (k: string, ctrlKey: boolean) =>
      onKey({ key: k, target: { tagName: 'BODY' }, ctrlKey, metaKey: false, shiftKey: false, altKey: false, defaultPrevented: false,
        preventDefault: () => undefined } as any);
    expect(projectsOpen.value).toBe(false);
    key('o', true);
    expect(projectsOpen.value).toBe(true);
    expect(BINDINGS.find((b) => b.keys.includes('ctrl+o'))?.help).toBe('openProject');
    key('Escape', false);
    expect(projectsOpen.value).toBe(false);
  });
});
