-- The central store of attendance records shipped by `kadrun sync`.
-- Schema version 1.  Applied by `kadrun sync --create-schema`, in one
-- transaction; applying it again changes nothing.
--
-- Roles: the owner (whoever applies this file) holds the tables and reads
-- everything.  Each station's forwarder logs in as its own login role, a
-- member of kadrun_station, listed in station_roles with the station id it
-- may write: row-level security then lets it insert and read only that
-- station's rows, and replace only that station's employees.

SELECT pg_advisory_xact_lock(4711020001);

CREATE TABLE IF NOT EXISTS kadrun_schema_version (
  version    integer     PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);

-- Which login role ships for which station.
CREATE TABLE IF NOT EXISTS station_roles (
  db_role name NOT NULL,
  station text NOT NULL CHECK (station <> ''),
  PRIMARY KEY (db_role, station)
);

-- One row per record of an attendance log.  A record is identified by the
-- station, the log's file name and the byte offset of its first byte, so a
-- record shipped twice is stored once.
CREATE TABLE IF NOT EXISTS events (
  station     text        NOT NULL CHECK (station <> ''),
  log         text        NOT NULL CHECK (log <> ''),  -- file name, UTF-8 from the station's code page
  byte_offset bigint      NOT NULL CHECK (byte_offset >= 0),
  length      integer     NOT NULL CHECK (length > 0),
  raw         bytea       NOT NULL,                    -- the record's bytes as stored
  staff_no    integer     NOT NULL CHECK (staff_no BETWEEN 0 AND 255),
  name        text        NOT NULL,
  bay         text        NOT NULL,                    -- ' ', 'R&D', 'OFF' or a number
  status      integer     NOT NULL CHECK (status BETWEEN 0 AND 255),
  local_time  timestamp   NOT NULL,                    -- the station's clock, as written
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, log, byte_offset),
  CHECK (octet_length(raw) = length)
);
-- Per station, per employee, per day; and one day across all stations.
CREATE INDEX IF NOT EXISTS events_station_staff_time ON events (station, staff_no, local_time);
CREATE INDEX IF NOT EXISTS events_local_time ON events (local_time);

-- Each station's register as last shipped: replaced whole when it changes.
CREATE TABLE IF NOT EXISTS employees (
  station    text        NOT NULL CHECK (station <> ''),
  position   integer     NOT NULL CHECK (position > 0),  -- the record's place in the register
  staff_no   text        NOT NULL,
  name       text        NOT NULL,
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, position)
);
-- A central report's current name for a station's staff number.
CREATE INDEX IF NOT EXISTS employees_station_staff ON employees (station, staff_no, position);

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kadrun_station') THEN
    CREATE ROLE kadrun_station NOLOGIN;
  END IF;
END
$$;

REVOKE ALL ON kadrun_schema_version, station_roles, events, employees FROM PUBLIC;
REVOKE ALL ON kadrun_schema_version, station_roles, events, employees FROM kadrun_station;
GRANT USAGE ON SCHEMA public TO kadrun_station;
GRANT SELECT ON kadrun_schema_version TO kadrun_station;
GRANT SELECT ON station_roles TO kadrun_station;
GRANT SELECT, INSERT ON events TO kadrun_station;
GRANT SELECT, INSERT, DELETE ON employees TO kadrun_station;

ALTER TABLE station_roles ENABLE ROW LEVEL SECURITY;
ALTER TABLE events ENABLE ROW LEVEL SECURITY;
ALTER TABLE employees ENABLE ROW LEVEL SECURITY;

DROP POLICY IF EXISTS own_role ON station_roles;
CREATE POLICY own_role ON station_roles FOR SELECT TO kadrun_station
  USING (db_role = current_user);

DROP POLICY IF EXISTS own_station_read ON events;
CREATE POLICY own_station_read ON events FOR SELECT TO kadrun_station
  USING (station IN (SELECT r.station FROM station_roles r WHERE r.db_role = current_user));
DROP POLICY IF EXISTS own_station_insert ON events;
CREATE POLICY own_station_insert ON events FOR INSERT TO kadrun_station
  WITH CHECK (station IN (SELECT r.station FROM station_roles r WHERE r.db_role = current_user));

DROP POLICY IF EXISTS own_station_read ON employees;
CREATE POLICY own_station_read ON employees FOR SELECT TO kadrun_station
  USING (station IN (SELECT r.station FROM station_roles r WHERE r.db_role = current_user));
DROP POLICY IF EXISTS own_station_insert ON employees;
CREATE POLICY own_station_insert ON employees FOR INSERT TO kadrun_station
  WITH CHECK (station IN (SELECT r.station FROM station_roles r WHERE r.db_role = current_user));
DROP POLICY IF EXISTS own_station_delete ON employees;
CREATE POLICY own_station_delete ON employees FOR DELETE TO kadrun_station
  USING (station IN (SELECT r.station FROM station_roles r WHERE r.db_role = current_user));

INSERT INTO kadrun_schema_version (version) VALUES (1) ON CONFLICT DO NOTHING;
