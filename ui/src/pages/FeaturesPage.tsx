import { shallowMemo } from '../shallowMemo';

interface Feature {
  title: string;
  icon: string;
  color: string;
  items: readonly string[];
}

export const FEATURES: readonly Feature[] = [
  {
    title: 'Quantum-Resistant Tunnel Establishment',
    icon: '\u2B21',
    color: 'var(--cyan)',
    items: [
      'Uses TLS 1.3 with post-quantum key exchange (Kyber 1024)',
      'Prevents both present and future quantum eavesdropping',
      'Dynamically creates AES-256-GCM keys when every session starts',
    ],
  },
  {
    title: 'Centralized Server & Client Management',
    icon: '\u229E',
    color: 'var(--purple)',
    items: [
      'Add/manage multiple server instances from a central dashboard',
      'Provision and authenticate clients automatically',
      'Distribute TLS certificates and configure securely post-auth',
    ],
  },
  {
    title: 'Adaptive Re-Keying & Encryption Policies',
    icon: '\u27F3',
    color: 'var(--green)',
    items: [
      'Define custom re-keying frequencies',
      'Rotate encryption keys regularly to mitigate MITM risk',
      'Admin-configurable cryptographic agility',
    ],
  },
  {
    title: 'Secure Real-Time Monitoring & Control',
    icon: '\u25C9',
    color: 'var(--cyan)',
    items: [
      'Real-time server tunnel analytics via intuitive dashboard',
      'Status logs for IPs, tunnel uptime, and access history',
      'Start/stop server tunnels with a click',
    ],
  },
  {
    title: 'Authenticated Encryption for All Data-in-Motion',
    icon: '\u2317',
    color: 'var(--green)',
    items: [
      'Uses AEAD (Authenticated Encryption with Associated Data)',
      'Protects data integrity during transit',
      'Ensures end-to-end confidentiality, even across hostile networks',
    ],
  },
];

function FeaturesPageView() {
  return (
    <div class="page features-page">
      <div>
        <h1 class="page-title">Key Features</h1>
        <p class="page-subtitle">Security capabilities built into tarno VPN</p>
      </div>
      <div class="features-grid">
        {FEATURES.map((f) => (
          <div class="card feature-card" key={f.title}>
            <div class="feature-header">
              <span class="feature-icon" style={{ color: f.color }} aria-hidden="true">
                {f.icon}
              </span>
              <h2 class="feature-title">{f.title}</h2>
            </div>
            <ul class="feature-list">
              {f.items.map((item) => (
                <li class="feature-item" key={item}>
                  <span class="feature-check" style={{ color: f.color }} aria-hidden="true">
                    {'\u2713'}
                  </span>
                  {item}
                </li>
              ))}
            </ul>
          </div>
        ))}
      </div>
    </div>
  );
}

export const FeaturesPage = shallowMemo(FeaturesPageView);
