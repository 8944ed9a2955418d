// The "Assistant setup…" panel in the chat's head: the engines of the built-in chat and the connections
// of outside assistants.
import { signal } from '@preact/signals';
import { ConnectionsCard } from './connections';
import { EnginesCard } from './engines';
import { t } from './i18n';
import { assistantsOpen } from './panels';

export { assistantsOpen };

export function AssistantsButton() {
  const w = t();
  return (
    <span class="render-controls">
      <button class={assistantsOpen.value ? 'on' : ''} data-testid="assistants-open" onClick={() => (assistantsOpen.value = !assistantsOpen.value)}>{w.assistants}…</button>
      {assistantsOpen.value && (
        <div class="render-panel assistants-panel" data-testid="assistants-panel" role="dialog" aria-label={w.assistants}>
          <EnginesCard />
          <ConnectionsCard />
          <div class="render-actions">
            <span class="grow" />
            <button class="ghost" onClick={() => (assistantsOpen.value = false)}>{w.close}</button>
          </div>
        </div>
      )}
    </span>
  );
}
