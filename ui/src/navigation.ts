// The pages of the window and the sidebar items that open them.

export type PageId = 'status' | 'connect' | 'keys' | 'logs' | 'features' | 'settings';

interface NavItem {
  id: PageId;
  label: string;
  icon: string;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: 'status', label: 'Status', icon: '\u25C9' },
  { id: 'connect', label: 'Connect', icon: '\u27F3' },
  { id: 'keys', label: 'Keys', icon: '\u2317' },
  { id: 'logs', label: 'Logs', icon: '\u2261' },
  { id: 'features', label: 'Features', icon: '\u2B21' },
  { id: 'settings', label: 'Settings', icon: '\u2699' },
];
