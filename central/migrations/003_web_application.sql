-- Version 3: the timekeepers' web application: its users, their sessions, sign-in
-- failures for throttling, and the append-only audit log; and the role the
-- application logs in as, which reads the attendance records but cannot
-- change or delete one.

CREATE TABLE IF NOT EXISTS web_users (
  name          text        PRIMARY KEY CHECK (name ~ '^[A-Za-z0-9._-]{1,64}$'),
  role          text        NOT NULL CHECK (role IN ('admin', 'timekeeper', 'viewer')),
  password_hash text        NOT NULL,
  disabled      boolean     NOT NULL DEFAULT false,
  created_at    timestamptz NOT NULL DEFAULT now()
);

-- The stations a timekeeper or viewer may see (an admin sees every one).
CREATE TABLE IF NOT EXISTS web_user_stations (
  user_name text NOT NULL REFERENCES web_users (name) ON DELETE CASCADE,
  station   text NOT NULL CHECK (station <> ''),
  PRIMARY KEY (user_name, station)
);

-- A session is known by the SHA-256 of its id only: the id itself lives
-- in the browser's cookie and nowhere else.
CREATE TABLE IF NOT EXISTS web_sessions (
  id_hash    text        PRIMARY KEY CHECK (id_hash ~ '^[0-9a-f]{64}$'),
  user_name  text        NOT NULL REFERENCES web_users (name) ON DELETE CASCADE,
  address    text        NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  last_seen  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS web_sessions_user ON web_sessions (user_name);

-- Failed (and refused) sign-ins of the last minutes, by name and address.
CREATE TABLE IF NOT EXISTS web_sign_in_failures (
  at        timestamptz NOT NULL DEFAULT now(),
  user_name text        NOT NULL,
  address   text        NOT NULL
);
CREATE INDEX IF NOT EXISTS web_sign_in_failures_name ON web_sign_in_failures (user_name, at);
CREATE INDEX IF NOT EXISTS web_sign_in_failures_address ON web_sign_in_failures (address, at);

-- "Present now" reads each station's events of its last hours.
CREATE INDEX IF NOT EXISTS events_station_time ON events (station, local_time);

-- Who did what, when, from where.  Rows are only ever added.
CREATE TABLE IF NOT EXISTS audit (
  id      bigserial   PRIMARY KEY,
  at      timestamptz NOT NULL DEFAULT now(),
  actor   text        NOT NULL,
  address text        NOT NULL,
  action  text        NOT NULL,
  detail  text        NOT NULL DEFAULT ''
);

CREATE OR REPLACE FUNCTION audit_is_append_only() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  RAISE EXCEPTION 'the audit log is append-only' USING ERRCODE = 'insufficient_privilege';
END
$$;
DROP TRIGGER IF EXISTS audit_append_only ON audit;
CREATE TRIGGER audit_append_only BEFORE UPDATE OR DELETE OR TRUNCATE ON audit
  FOR EACH STATEMENT EXECUTE FUNCTION audit_is_append_only();

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kadrun_web') THEN
    CREATE ROLE kadrun_web NOLOGIN;
  END IF;
END
$$;

REVOKE ALL ON web_users, web_user_stations, web_sessions, web_sign_in_failures, audit FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO kadrun_web;
GRANT SELECT ON kadrun_schema_version, events, employees, stations TO kadrun_web;
GRANT SELECT, INSERT, UPDATE ON web_users TO kadrun_web;
GRANT SELECT, INSERT, DELETE ON web_user_stations TO kadrun_web;
GRANT SELECT, INSERT, UPDATE, DELETE ON web_sessions, web_sign_in_failures TO kadrun_web;
GRANT SELECT, INSERT ON audit TO kadrun_web;
GRANT USAGE ON SEQUENCE audit_id_seq TO kadrun_web;

-- The records' row-level security lets the stations' roles see their own
-- rows; the application reads every station's and filters by its users.
DROP POLICY IF EXISTS web_reads_all ON events;
CREATE POLICY web_reads_all ON events FOR SELECT TO kadrun_web USING (true);
DROP POLICY IF EXISTS web_reads_all ON employees;
CREATE POLICY web_reads_all ON employees FOR SELECT TO kadrun_web USING (true);

-- A station's clock now, by its time zone; by UTC when the station named
-- no zone, or one the server does not know, rather than failing the page.
CREATE OR REPLACE FUNCTION web_station_now(p_zone text) RETURNS timestamp
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  RETURN now() AT TIME ZONE coalesce(nullif(p_zone, ''), 'UTC');
EXCEPTION WHEN invalid_parameter_value THEN
  RETURN now() AT TIME ZONE 'UTC';
END
$$;
GRANT EXECUTE ON FUNCTION web_station_now(text) TO kadrun_web;
