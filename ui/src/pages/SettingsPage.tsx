import { useEffect, useId, useRef, useState } from 'preact/hooks';
import { api, type Keyring, type ProgramSettings, type SettingName } from '../bridge';
import { errorText } from '../errorText';
import { ToggleRow } from '../ToggleRow';

interface SwitchRow {
  name: SettingName;
  label: string;
  hint: string;
  /** Needs the Secret Service: disabled, with the reason, without one. */
  needsKeyring?: boolean;
  /** Acts only with this switch on: disabled, with the reason, while it is off. */
  needsSetting?: { name: SettingName; reason: string };
}

/** Said for the keyring's absence; the technical reason follows in small print. */
export const NO_KEYRING_TEXT = 'No keyring service answers in this desktop session';

interface Section {
  title: string;
  rows: readonly SwitchRow[];
}

/** The page's switches, by card. A new setting is one more row here and in the backend's table. */
export const SETTINGS_SECTIONS: readonly Section[] = [
  {
    title: 'Start-up',
    rows: [
      { name: 'startAtLogin', label: 'Start at login', hint: 'Open tarno VPN when you log in to the desktop' },
      {
        name: 'startHidden',
        label: 'Start hidden',
        hint: 'At login, show only the status icon; the window opens from its menu',
      },
    ],
  },
  {
    title: 'Connection',
    rows: [
      {
        name: 'rememberConnection',
        label: 'Remember the connection',
        hint: 'Open the Connect page with the fields of the last successful start',
      },
      {
        name: 'rememberAuthKey',
        label: 'Remember the auth key',
        hint: "Keep the client's auth key in the desktop's keyring, never in a file",
        needsKeyring: true,
      },
      {
        name: 'reconnectAutomatically',
        label: 'Reconnect automatically',
        hint: 'Start the core again when it stops by itself, waiting longer after each try',
      },
      {
        name: 'connectAtStart',
        label: 'Connect at start',
        hint: 'Connect with the remembered connection when tarno VPN starts',
        needsSetting: {
          name: 'rememberConnection',
          reason: 'Needs \u201cRemember the connection\u201d: without it there is no connection to make',
        },
      },
    ],
  },
];

function SectionCard({
  section,
  settings,
  keyring,
  pending,
  onChange,
}: {
  section: Section;
  settings: ProgramSettings | null;
  keyring: Keyring | null;
  pending: boolean;
  onChange: (name: SettingName, value: boolean) => void;
}) {
  const id = useId();
  return (
    <div class="card" role="group" aria-labelledby={id}>
      <h2 class="section-title" id={id}>
        {section.title}
      </h2>
      <div class="settings-rows">
        {section.rows.map((row) => {
          const noKeyring = row.needsKeyring === true && keyring?.available !== true;
          const needed = row.needsSetting;
          const neededOff = needed !== undefined && settings !== null && !settings[needed.name];
          const reasonId = `${id}-${row.name}-reason`;
          const keyringReasonShown = noKeyring && keyring !== null;
          const reasonShown = keyringReasonShown || neededOff;
          return (
            <div key={row.name}>
              <ToggleRow
                label={row.label}
                hint={row.hint}
                checked={settings?.[row.name] ?? false}
                disabled={settings === null || pending || noKeyring || neededOff}
                onChange={(value) => onChange(row.name, value)}
                describedBy={reasonShown ? reasonId : undefined}
              />
              {keyringReasonShown && (
                <p class="toggle-hint setting-unavailable" id={reasonId}>
                  {keyring.reason ? `${NO_KEYRING_TEXT} ` : NO_KEYRING_TEXT}
                  {keyring.reason && <span class="setting-detail">{keyring.reason}</span>}
                </p>
              )}
              {neededOff && (
                <p class="toggle-hint setting-unavailable" id={reasonId}>
                  {needed.reason}
                </p>
              )}
              {row.needsKeyring === true && keyring?.failure && (
                <p class="error-msg keyring-failure" role="alert">
                  {keyring.failure}
                </p>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}

export function SettingsPage() {
  const [settings, setSettings] = useState<ProgramSettings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState(false);
  const [keyring, setKeyring] = useState<Keyring | null>(null);
  const alive = useRef(true);

  // What the switches show is what is on disk: read when the page opens and
  // whenever the window comes back into focus (the files may have been
  // edited by hand meanwhile).
  useEffect(() => {
    alive.current = true;
    const load = () => {
      api.getSettings().then(
        (s) => alive.current && setSettings(s),
        (e) => alive.current && setError(errorText(e)),
      );
    };
    // The keyring too: a Secret Service may have started or gone meanwhile.
    const loadKeyring = () => {
      api.getKeyring().then(
        (k) => alive.current && setKeyring(k),
        () => alive.current && setKeyring({ available: false, reason: null }),
      );
    };
    const reload = () => {
      load();
      loadKeyring();
    };
    reload();
    window.addEventListener('focus', reload);
    return () => {
      alive.current = false;
      window.removeEventListener('focus', reload);
    };
  }, []);

  const change = (name: SettingName, value: boolean) => {
    if (pending) return;
    setPending(true);
    setError(null);
    api.setSetting(name, value).then(
      (s) => {
        if (!alive.current) return;
        setSettings(s);
        setPending(false);
      },
      (e) => {
        if (!alive.current) return;
        setError(errorText(e));
        setPending(false);
      },
    );
  };

  return (
    <div class="page">
      <div>
        <h1 class="page-title">Settings</h1>
        <p class="page-subtitle">How tarno VPN starts with your desktop</p>
      </div>
      {settings?.notes?.map((note) => (
        <p key={note} class="toggle-hint settings-note" role="note">
          {note}
        </p>
      ))}
      {SETTINGS_SECTIONS.map((section) => (
        <SectionCard
          key={section.title}
          section={section}
          settings={settings}
          keyring={keyring}
          pending={pending}
          onChange={change}
        />
      ))}
      {error !== null && (
        <div class="error-msg" role="alert">
          {error}
        </div>
      )}
    </div>
  );
}
