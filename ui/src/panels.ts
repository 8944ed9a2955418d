// Which of the desk's panels and dialogs are open: one place, so that whatever needs to know (the help
// picking the chapter about what is on screen, the Escape key closing the topmost) reads it without
// importing the panels themselves.
import { signal } from '@preact/signals';

export const analysisOpen = signal(false);
export const assistantsOpen = signal(false);
export const chatOpen = signal(false);
export const llmOpen = signal(false);
export const projectsOpen = signal(false);
export const renderPanelOpen = signal(false);
