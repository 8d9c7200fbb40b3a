import type { VpnStatus } from '../bridge';
import { CoreAccessNotice } from '../CoreAccessNotice';
import { formatUptime } from '../formatUptime';
import { reconnectingText, useReconnectWait } from '../reconnectCountdown';
import { shallowMemo } from '../shallowMemo';

const DASH = '\u2014';

function StatusPageView({ status }: { status: VpnStatus }) {
  const { running, mode } = status;
  const wait = useReconnectWait();
  return (
    <div class="page">
      <div>
        <h1 class="page-title">Connection Status</h1>
        <p class="page-subtitle">Real-time tunnel state</p>
      </div>
      <div class={`card status-hero ${running ? 'connected' : 'disconnected'}`}>
        <div class="hero-indicator">
          <div class="hero-ring">
            <div class="hero-dot" />
          </div>
          <div>
            {/* Announces CONNECTED and DISCONNECTED as they change, and each
                reconnection wait once as it begins, not every second of it. */}
            <div role="status" aria-atomic="true">
              <div class="hero-label">{running ? 'CONNECTED' : 'DISCONNECTED'}</div>
              {mode ? <div class="hero-mode">{`running as ${mode}`}</div> : null}
              {wait.announced !== null ? <span class="visually-hidden">{wait.announced}</span> : null}
            </div>
            {wait.seconds !== null ? (
              <div class="hero-note reconnect-text">{reconnectingText(wait.seconds)}</div>
            ) : null}
          </div>
        </div>
      </div>
      {status.early_end && !running ? (
        <div class="error-msg early-end" role="alert">
          {status.early_end}
        </div>
      ) : null}
      {wait.failure !== null && (
        <div class="error-msg connection-failure" role="alert">
          {wait.failure}
        </div>
      )}
      {status.unreachable_core ? (
        <div class="error-msg" role="alert">
          {status.unreachable_core}
        </div>
      ) : null}
      <CoreAccessNotice running={running} />
      <div class="stats-grid">
        <div class="card stat-card">
          <div class="stat-label">Mode</div>
          <div class="stat-value">{mode ?? DASH}</div>
        </div>
        <div class="card stat-card">
          <div class="stat-label">Uptime</div>
          <div class="stat-value">{running ? formatUptime(status.uptime_secs) : DASH}</div>
        </div>
        <div class="card stat-card">
          <div class="stat-label">Encryption</div>
          <div class="stat-value" style={{ fontSize: '11px' }}>
            ChaCha20-Poly1305
          </div>
        </div>
        <div class="card stat-card">
          <div class="stat-label">Key Exchange</div>
          <div class="stat-value" style={{ fontSize: '11px' }}>
            ML-KEM-768 + X25519
          </div>
        </div>
      </div>
    </div>
  );
}

export const StatusPage = shallowMemo(StatusPageView);
