import { render } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { FeaturesPage } from '../../ui/src/pages/FeaturesPage';

const expected = [
  ['\u2B21', 'var(--cyan)', 'Quantum-Resistant Tunnel Establishment', [
    'Uses TLS 1.3 with post-quantum key exchange (Kyber 1024)',
    'Prevents both present and future quantum eavesdropping',
    'Dynamically creates AES-256-GCM keys when every session starts',
  ]],
  ['\u229E', 'var(--purple)', 'Centralized Server & Client Management', [
    'Add/manage multiple server instances from a central dashboard',
    'Provision and authenticate clients automatically',
    'Distribute TLS certificates and configure securely post-auth',
  ]],
  ['\u27F3', 'var(--green)', 'Adaptive Re-Keying & Encryption Policies', [
    'Define custom re-keying frequencies',
    'Rotate encryption keys regularly to mitigate MITM risk',
    'Admin-configurable cryptographic agility',
  ]],
  ['\u25C9', 'var(--cyan)', 'Secure Real-Time Monitoring & Control', [
    'Real-time server tunnel analytics via intuitive dashboard',
    'Status logs for IPs, tunnel uptime, and access history',
    'Start/stop server tunnels with a click',
  ]],
  ['\u2317', 'var(--green)', 'Authenticated Encryption for All Data-in-Motion', [
    'Uses AEAD (Authenticated Encryption with Associated Data)',
    'Protects data integrity during transit',
    'Ensures end-to-end confidentiality, even across hostile networks',
  ]],
];

describe('Features page', () => {
  it('shows the header and the five feature cards in order', () => {
    const { container } = render(<FeaturesPage />);
    const page = container.firstElementChild as HTMLElement;
    expect(page.className).toBe('page features-page');
    expect(page.querySelector('h1.page-title')!.textContent).toBe('Key Features');
    expect(page.querySelector('p.page-subtitle')!.textContent).toBe('Security capabilities built into tarno VPN');

    const cards = Array.from(page.querySelectorAll<HTMLElement>('.features-grid > div.card.feature-card'));
    const seen = cards.map((card) => {
      const icon = card.querySelector<HTMLElement>('.feature-header > span.feature-icon')!;
      const items = Array.from(card.querySelectorAll<HTMLElement>('ul.feature-list > li.feature-item'));
      for (const item of items) {
        const check = item.querySelector<HTMLElement>('span.feature-check')!;
        expect(check.textContent).toBe('\u2713');
        expect(check.style.color).toBe(icon.style.color);
      }
      return [
        icon.textContent,
        icon.style.color,
        card.querySelector('h2.feature-title')!.textContent,
        items.map((li) => li.textContent!.slice(1)),
      ];
    });
    expect(seen).toEqual(expected);
  });
});
