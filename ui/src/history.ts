// Undo and redo of the page's own edits, as whole-document snapshots (documents are small).
export class History<T> {
  private past: T[] = [];
  private future: T[] = [];
  constructor(private limit = 200) {}

  push(before: T): void {
    this.past.push(before);
    if (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }
  undo(current: T): T | null {
    const prev = this.past.pop();
    if (prev === undefined) return null;
    this.future.push(current);
    return prev;
  }
  redo(current: T): T | null {
    const next = this.future.pop();
    if (next === undefined) return null;
    this.past.push(current);
    return next;
  }
  clear(): void {
    this.past = [];
    this.future = [];
  }
  // The steps as they stand, the newest `keep` of the past, for keeping across a reload.
  snapshot(keep = this.limit): { past: T[]; future: T[] } {
    return { past: this.past.slice(-keep), future: [...this.future] };
  }
  load(s: { past: T[]; future: T[] }): void {
    this.past = s.past.slice(-this.limit);
    this.future = [...s.future];
  }
  get canUndo() { return this.past.length > 0; }
  get canRedo() { return this.future.length > 0; }
}
