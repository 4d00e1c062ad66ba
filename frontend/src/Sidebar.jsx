import logo from './assets/logo.svg';

export default function Sidebar({ pages, selected, onSelect, user, version, onSignOut }) {
  return (
    <aside className="sidebar">
      <div className="sidebar-brand">
        <img src={logo} alt="" className="sidebar-logo" />
        <span className="brand-name">MAVOL</span>
      </div>
      <nav className="nav" aria-label="Main">
        {pages.map((p) => (
          <button
            key={p.id}
            type="button"
            className={`nav-item${selected === p.id ? ' active' : ''}`}
            aria-current={selected === p.id ? 'page' : undefined}
            onClick={() => onSelect(p.id)}
          >
            <span className="nav-icon" aria-hidden="true">
              {p.icon}
            </span>
            {p.label}
          </button>
        ))}
      </nav>
      <div className="sidebar-foot">
        <div className="sidebar-user ellipsis" title={user.username}>
          {user.username}
        </div>
        <button type="button" className="btn btn-ghost btn-small" onClick={onSignOut}>
          Sign out
        </button>
        {version && <div className="sidebar-version">v{version}</div>}
      </div>
    </aside>
  );
}
