-- Version 2: stations write only through functions, readers see what they
-- are given, each log keeps its position and a digest of what was shipped,
-- and each station its status.
--
-- Station roles hold no privilege on a shared table: a table privilege is
-- enough to LOCK it, and one station holding a lock would stall every
-- other.  They call the SECURITY DEFINER functions below, which check that
-- the session's login role ships for the station named.

-- The records, partitioned by month of the station's clock, so that a
-- month's rows and indexes stay together, a query for a period reads only
-- its months, and old months are detached or dropped whole.  Every key
-- starts with the station, so a distributed PostgreSQL (Citus, distributed
-- by station) takes the table as it is.  `generation` tells which record of
-- a log: a log re-admitted after it was re-created or restored starts a new
-- generation, so its offsets begin again.  The local time is part of the
-- key only because a partitioned table's keys must hold its partition key;
-- it is part of the record's bytes, so a record shipped again has the same.
ALTER TABLE events RENAME TO events_version_1;
ALTER TABLE events_version_1 RENAME CONSTRAINT events_pkey TO events_version_1_pkey;
ALTER INDEX events_station_staff_time RENAME TO events_version_1_station_staff_time;
ALTER INDEX events_local_time RENAME TO events_version_1_local_time;
DROP POLICY IF EXISTS own_station_read ON events_version_1;
DROP POLICY IF EXISTS own_station_insert ON events_version_1;

CREATE TABLE events (
  station     text        NOT NULL CHECK (station <> ''),
  log         text        NOT NULL CHECK (log <> ''),  -- file name, UTF-8 from the station's code page
  generation  integer     NOT NULL DEFAULT 0 CHECK (generation >= 0),
  byte_offset bigint      NOT NULL CHECK (byte_offset >= 0),
  length      integer     NOT NULL CHECK (length > 0),
  raw         bytea       NOT NULL,                    -- the record's bytes as stored
  staff_no    integer     NOT NULL CHECK (staff_no BETWEEN 0 AND 255),
  name        text        NOT NULL,                    -- the name stored with the record (its log's)
  bay         text        NOT NULL,                    -- ' ', 'R&D', 'OFF' or a number
  status      integer     NOT NULL CHECK (status BETWEEN 0 AND 255),
  local_time  timestamp   NOT NULL,                    -- the station's clock, as written
  received_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, log, generation, byte_offset, local_time),
  CHECK (octet_length(raw) = length)
) PARTITION BY RANGE (local_time);
-- Rows of a month that has no partition yet (a clock far off) land here.
CREATE TABLE events_default PARTITION OF events DEFAULT;
-- Per station and employee (and per station: its leading column), across
-- all stations, and one staff number across all stations, each for a
-- period.
CREATE INDEX events_station_staff_time ON events (station, staff_no, local_time);
CREATE INDEX events_local_time ON events (local_time);
CREATE INDEX events_staff_time ON events (staff_no, local_time);

-- Month partitions from `p_from` to `p_to` (both included) that are
-- missing; rows of those months waiting in the default partition move in.
-- For the owner: `kadrun sync --create-schema` runs it for the next two
-- years.
CREATE OR REPLACE FUNCTION kadrun_add_partitions(p_from date, p_to date) RETURNS integer
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  month date := date_trunc('month', p_from)::date;
  made integer := 0;
  part text;
BEGIN
  WHILE month <= p_to LOOP
    part := 'events_' || to_char(month, 'YYYY_MM');
    IF to_regclass('public.' || part) IS NULL THEN
      EXECUTE format('CREATE TABLE public.%I (LIKE events INCLUDING DEFAULTS INCLUDING CONSTRAINTS)', part);
      EXECUTE format('WITH moved AS (DELETE FROM events_default WHERE local_time >= %L AND local_time < %L '
                     'RETURNING *) INSERT INTO public.%I SELECT * FROM moved', month, (month + interval '1 month')::date,
                     part);
      EXECUTE format('ALTER TABLE events ATTACH PARTITION public.%I FOR VALUES FROM (%L) TO (%L)', part, month,
                     (month + interval '1 month')::date);
      made := made + 1;
    END IF;
    month := (month + interval '1 month')::date;
  END LOOP;
  RETURN made;
END
$$;
REVOKE ALL ON FUNCTION kadrun_add_partitions(date, date) FROM PUBLIC;

-- The months the first version's records cover (within reason: a clock
-- centuries off goes to the default partition), and the next two years.
SELECT kadrun_add_partitions(greatest(coalesce(min(local_time), now()), now() - interval '30 years')::date,
                             least(coalesce(max(local_time), now()), now() + interval '2 years')::date)
  FROM events_version_1;
SELECT kadrun_add_partitions(now()::date, (now() + interval '2 years')::date);
INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, status, local_time,
                    received_at)
SELECT station, log, 0, byte_offset, length, raw, staff_no, name, bay, status, local_time, received_at
  FROM events_version_1;
DROP TABLE events_version_1;

REVOKE ALL ON events FROM PUBLIC;
ALTER TABLE events ENABLE ROW LEVEL SECURITY;

-- Names now travel with each record; the register's names are not looked
-- up per event any more.
DROP INDEX IF EXISTS employees_station_staff;

-- Where each log stands: the end of its last shipped record, and the
-- SHA-256 of its first shipped_to bytes (NULL until a forwarder has read
-- them), written in the transaction that ships its records.
CREATE TABLE IF NOT EXISTS shipped_logs (
  station    text        NOT NULL CHECK (station <> ''),
  log        text        NOT NULL CHECK (log <> ''),
  generation integer     NOT NULL DEFAULT 0 CHECK (generation >= 0),
  shipped_to bigint      NOT NULL DEFAULT 0 CHECK (shipped_to >= 0),
  digest     bytea       CHECK (octet_length(digest) = 32),
  updated_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, log)
);
INSERT INTO shipped_logs (station, log, generation, shipped_to)
SELECT station, log, 0, max(byte_offset + length) FROM events GROUP BY station, log
ON CONFLICT DO NOTHING;

-- Each station as its forwarder last described it.
CREATE TABLE IF NOT EXISTS stations (
  station           text        PRIMARY KEY CHECK (station ~ '^[A-Za-z0-9._-]{1,64}$'),
  time_zone         text,                 -- IANA name, e.g. Europe/Berlin; NULL when unknown
  status_in         integer[]   NOT NULL DEFAULT '{}',
  status_out        integer[]   NOT NULL DEFAULT '{}',
  max_shift_hours   integer,
  repeat_seconds    integer,
  program_version   text,
  directory         text,                 -- host:path of the station directory shipping
  last_contact      timestamptz,
  last_record_local timestamp,            -- the latest station clock time shipped
  last_record_at    timestamptz,          -- when the last record was shipped
  register_size     integer
);
INSERT INTO stations (station, last_record_local, last_record_at)
SELECT station, max(local_time), max(received_at) FROM events GROUP BY station
ON CONFLICT DO NOTHING;
INSERT INTO stations (station) SELECT DISTINCT station FROM employees ON CONFLICT DO NOTHING;
INSERT INTO stations (station) SELECT DISTINCT station FROM station_roles
  WHERE station ~ '^[A-Za-z0-9._-]{1,64}$' ON CONFLICT DO NOTHING;
UPDATE stations s SET register_size = (SELECT count(*) FROM employees e WHERE e.station = s.station);

-- Logs a forwarder stopped shipping, with the reason; gone once re-admitted.
CREATE TABLE IF NOT EXISTS refused_logs (
  station    text        NOT NULL,
  log        text        NOT NULL,
  reason     text        NOT NULL,
  refused_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, log)
);

-- Every re-admission of a log.
CREATE TABLE IF NOT EXISTS log_admissions (
  station         text        NOT NULL,
  log             text        NOT NULL,
  generation      integer     NOT NULL,
  admitted_at     timestamptz NOT NULL DEFAULT now(),
  admitted_by     name        NOT NULL DEFAULT session_user,
  refused_because text,
  shipped_before  bigint      NOT NULL,  -- records of the log stored before
  found_again     bigint,                -- of those, found in the log as it is now
  shipped_new     bigint,                -- records shipped by the re-admission
  PRIMARY KEY (station, log, generation)
);

-- Readers: members of kadrun_reader see the stations listed for them here
-- ('*': every station), and nothing else.
CREATE TABLE IF NOT EXISTS reader_stations (
  db_role name NOT NULL,
  station text NOT NULL CHECK (station = '*' OR station ~ '^[A-Za-z0-9._-]{1,64}$'),
  PRIMARY KEY (db_role, station)
);

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kadrun_reader') THEN
    CREATE ROLE kadrun_reader NOLOGIN;
  END IF;
END
$$;

-- Station roles: nothing on the tables but the version.
REVOKE ALL ON events, employees, station_roles FROM kadrun_station;
DROP POLICY IF EXISTS own_role ON station_roles;
DROP POLICY IF EXISTS own_station_read ON events;
DROP POLICY IF EXISTS own_station_insert ON events;
DROP POLICY IF EXISTS own_station_read ON employees;
DROP POLICY IF EXISTS own_station_insert ON employees;
DROP POLICY IF EXISTS own_station_delete ON employees;

REVOKE ALL ON shipped_logs, stations, refused_logs, log_admissions, reader_stations FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO kadrun_reader;
GRANT SELECT ON kadrun_schema_version, events, employees, stations, shipped_logs, refused_logs, log_admissions,
  reader_stations TO kadrun_reader;
ALTER TABLE shipped_logs ENABLE ROW LEVEL SECURITY;
ALTER TABLE stations ENABLE ROW LEVEL SECURITY;
ALTER TABLE refused_logs ENABLE ROW LEVEL SECURITY;
ALTER TABLE log_admissions ENABLE ROW LEVEL SECURITY;
ALTER TABLE reader_stations ENABLE ROW LEVEL SECURITY;

DROP POLICY IF EXISTS own_rows ON reader_stations;
CREATE POLICY own_rows ON reader_stations FOR SELECT TO kadrun_reader USING (db_role = current_user);
-- The list is read once per statement (an init plan), not per row.
DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['events', 'employees', 'stations', 'shipped_logs', 'refused_logs', 'log_admissions'] LOOP
    EXECUTE format('DROP POLICY IF EXISTS reader_stations ON %I', t);
    EXECUTE format('CREATE POLICY reader_stations ON %I FOR SELECT TO kadrun_reader USING ('
                   '''*'' = ANY (ARRAY(SELECT r.station FROM reader_stations r WHERE r.db_role = current_user)) '
                   'OR station = ANY (ARRAY(SELECT r.station FROM reader_stations r WHERE r.db_role = current_user)))',
                   t);
  END LOOP;
END
$$;

-- Any other role given SELECT on the station list (an application that
-- filters by its own users) reads all of it.
DROP POLICY IF EXISTS not_a_reader ON stations;
CREATE POLICY not_a_reader ON stations FOR SELECT
  USING (NOT pg_has_role(current_user, 'kadrun_reader', 'MEMBER'));

-- A station role's own session settings: a transaction left open (a dead
-- link, or on purpose) ends after a minute instead of holding its rows.
CREATE OR REPLACE FUNCTION kadrun_station_role_settings(p_role name) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  EXECUTE format('ALTER ROLE %I IN DATABASE %I SET idle_in_transaction_session_timeout = %L', p_role,
                 current_database(), '60s');
  EXECUTE format('ALTER ROLE %I IN DATABASE %I SET lock_timeout = %L', p_role, current_database(), '5s');
  EXECUTE format('ALTER ROLE %I IN DATABASE %I SET statement_timeout = %L', p_role, current_database(), '60s');
END
$$;
REVOKE ALL ON FUNCTION kadrun_station_role_settings(name) FROM PUBLIC;
SELECT kadrun_station_role_settings(r.rolname)
  FROM pg_roles r WHERE r.rolname IN (SELECT db_role FROM station_roles);

-- The caller may ship for p_station: its login role is listed for it, or
-- it is (a member of) the tables' owner.
CREATE OR REPLACE FUNCTION kadrun_check_station(p_station text) RETURNS void
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  IF p_station IS NULL OR p_station !~ '^[A-Za-z0-9._-]{1,64}$' THEN
    RAISE EXCEPTION 'bad station id' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM station_roles WHERE db_role = session_user AND station = p_station) THEN
    RETURN;
  END IF;
  IF pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = 'public.events'::regclass), 'USAGE') THEN
    RETURN;
  END IF;
  RAISE EXCEPTION 'role % does not ship for station %', session_user, p_station USING ERRCODE = '42501';
END
$$;
REVOKE ALL ON FUNCTION kadrun_check_station(text) FROM PUBLIC;

-- A forwarder's greeting: its settings and where it runs.  Another
-- directory in contact within the last three minutes keeps the station:
-- then nothing changes and that directory is returned with taken = true.
CREATE OR REPLACE FUNCTION kadrun_station_hello(p_station text, p_directory text, p_version text, p_time_zone text,
                                                p_status_in integer[], p_status_out integer[],
                                                p_max_shift_hours integer, p_repeat_seconds integer)
RETURNS TABLE (taken boolean, previous_directory text, previous_contact timestamptz)
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  old stations%ROWTYPE;
BEGIN
  PERFORM kadrun_check_station(p_station);
  INSERT INTO stations (station) VALUES (p_station) ON CONFLICT DO NOTHING;
  SELECT * INTO old FROM stations s WHERE s.station = p_station FOR UPDATE;
  IF old.directory IS NOT NULL AND old.directory <> p_directory
     AND old.last_contact > now() - interval '3 minutes' THEN
    RETURN QUERY SELECT true, old.directory, old.last_contact;
    RETURN;
  END IF;
  UPDATE stations s SET time_zone = p_time_zone, status_in = coalesce(p_status_in, '{}'),
         status_out = coalesce(p_status_out, '{}'), max_shift_hours = p_max_shift_hours,
         repeat_seconds = p_repeat_seconds, program_version = p_version, directory = p_directory,
         last_contact = now()
   WHERE s.station = p_station;
  RETURN QUERY SELECT false, old.directory, old.last_contact;
END
$$;

-- Every log of the station: where it stands, its digest, and its last
-- record (for a log shipped before digests were kept).
CREATE OR REPLACE FUNCTION kadrun_log_positions(p_station text)
RETURNS TABLE (log text, generation integer, shipped_to bigint, digest bytea, last_offset bigint, last_raw bytea,
               refused boolean)
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_station(p_station);
  RETURN QUERY
  SELECT s.log, s.generation, s.shipped_to, s.digest, t.byte_offset, t.raw,
         EXISTS (SELECT 1 FROM refused_logs f WHERE f.station = s.station AND f.log = s.log)
    FROM shipped_logs s
    LEFT JOIN LATERAL (SELECT e.byte_offset, e.raw FROM events e
                        WHERE e.station = s.station AND e.log = s.log AND e.generation = s.generation
                        ORDER BY e.byte_offset DESC LIMIT 1) t ON s.digest IS NULL
   WHERE s.station = p_station;
END
$$;

-- Stores a batch of records and moves the logs' positions, in one step.
-- Rows already stored stay as they are.  A log whose generation or
-- position moved meanwhile (another forwarder, a re-admission) fails the
-- whole batch.
CREATE OR REPLACE FUNCTION kadrun_ship_events(
    p_station text, p_logs text[], p_offsets bigint[], p_lengths integer[], p_raws bytea[], p_staff integer[],
    p_names text[], p_bays text[], p_statuses integer[], p_times timestamp[],
    p_log_names text[], p_generations integer[], p_ends bigint[], p_digests bytea[])
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  inserted bigint;
  moved integer;
BEGIN
  PERFORM kadrun_check_station(p_station);
  INSERT INTO shipped_logs AS s (station, log, generation, shipped_to, digest)
  SELECT p_station, l, g, e, d FROM unnest(p_log_names, p_generations, p_ends, p_digests) AS u(l, g, e, d)
  ON CONFLICT (station, log) DO UPDATE SET shipped_to = excluded.shipped_to, digest = excluded.digest,
                                           updated_at = now()
   WHERE s.generation = excluded.generation AND s.shipped_to <= excluded.shipped_to;
  GET DIAGNOSTICS moved = ROW_COUNT;
  IF moved <> coalesce(cardinality(p_log_names), 0) THEN
    RAISE EXCEPTION 'a log''s shipped position moved meanwhile (another forwarder for station %?)', p_station
      USING ERRCODE = '40001';
  END IF;
  INSERT INTO events (station, log, generation, byte_offset, length, raw, staff_no, name, bay, status, local_time)
  SELECT p_station, u.l, g.gen, u.o, u.n, u.r, u.s, u.nm, u.b, u.st, u.t
    FROM unnest(p_logs, p_offsets, p_lengths, p_raws, p_staff, p_names, p_bays, p_statuses, p_times)
           AS u(l, o, n, r, s, nm, b, st, t)
    JOIN unnest(p_log_names, p_generations) AS g(l, gen) ON g.l = u.l
  ON CONFLICT (station, log, generation, byte_offset, local_time) DO NOTHING;
  GET DIAGNOSTICS inserted = ROW_COUNT;
  UPDATE stations s SET last_contact = now(),
         last_record_local = CASE WHEN cardinality(p_times) > 0
                                  THEN greatest(s.last_record_local, (SELECT max(x.t) FROM unnest(p_times) AS x(t)))
                                  ELSE s.last_record_local END,
         last_record_at = CASE WHEN inserted > 0 THEN now() ELSE s.last_record_at END
   WHERE s.station = p_station;
  RETURN inserted;
END
$$;

-- Replaces the station's register whole.
CREATE OR REPLACE FUNCTION kadrun_replace_register(p_station text, p_positions integer[], p_numbers text[],
                                                   p_names text[])
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_station(p_station);
  DELETE FROM employees WHERE station = p_station;
  INSERT INTO employees (station, position, staff_no, name)
  SELECT p_station, p, s, n FROM unnest(p_positions, p_numbers, p_names) AS u(p, s, n);
  UPDATE stations SET register_size = coalesce(cardinality(p_positions), 0), last_contact = now()
   WHERE station = p_station;
END
$$;

-- A log the forwarder stopped shipping, and why.
CREATE OR REPLACE FUNCTION kadrun_refuse_log(p_station text, p_log text, p_reason text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_station(p_station);
  INSERT INTO refused_logs (station, log, reason) VALUES (p_station, p_log, left(p_reason, 1000))
  ON CONFLICT (station, log) DO UPDATE SET reason = excluded.reason, refused_at = now();
END
$$;

-- The raw bytes of every record stored for a log, of every generation:
-- what a re-admission compares the log with.
CREATE OR REPLACE FUNCTION kadrun_log_records(p_station text, p_log text) RETURNS SETOF bytea
LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_station(p_station);
  RETURN QUERY SELECT e.raw FROM events e WHERE e.station = p_station AND e.log = p_log;
END
$$;

-- Starts a new generation of a log, from byte 0, and records why.  The
-- caller ships the records that are new in the same transaction.
CREATE OR REPLACE FUNCTION kadrun_readmit_log(p_station text, p_log text, p_found_again bigint,
                                              p_shipped_new bigint)
RETURNS integer
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  next_generation integer;
  why text;
BEGIN
  PERFORM kadrun_check_station(p_station);
  SELECT coalesce(max(s.generation) + 1, 0) INTO next_generation FROM shipped_logs s
   WHERE s.station = p_station AND s.log = p_log;
  SELECT f.reason INTO why FROM refused_logs f WHERE f.station = p_station AND f.log = p_log;
  INSERT INTO shipped_logs (station, log, generation, shipped_to, digest) VALUES (p_station, p_log, next_generation, 0, NULL)
  ON CONFLICT (station, log) DO UPDATE SET generation = excluded.generation, shipped_to = 0, digest = NULL,
                                           updated_at = now();
  DELETE FROM refused_logs WHERE station = p_station AND log = p_log;
  INSERT INTO log_admissions (station, log, generation, refused_because, shipped_before, found_again, shipped_new)
  SELECT p_station, p_log, next_generation, why, count(*), p_found_again, p_shipped_new
    FROM events e WHERE e.station = p_station AND e.log = p_log;
  RETURN next_generation;
END
$$;

-- Onboarding, for the owner only: a login role for a station, its mapping
-- and its settings.  One station id, one role.
CREATE OR REPLACE FUNCTION kadrun_add_station(p_station text, p_role name, p_password_hash text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  IF p_station IS NULL OR p_station !~ '^[A-Za-z0-9._-]{1,64}$' THEN
    RAISE EXCEPTION 'bad station id' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM station_roles WHERE station = p_station AND db_role <> p_role) THEN
    RAISE EXCEPTION 'station % already has a role: %', p_station,
      (SELECT string_agg(db_role, ', ') FROM station_roles WHERE station = p_station) USING ERRCODE = '23505';
  END IF;
  IF EXISTS (SELECT 1 FROM station_roles WHERE db_role = p_role AND station <> p_station) THEN
    RAISE EXCEPTION 'role % already ships for station %', p_role,
      (SELECT string_agg(station, ', ') FROM station_roles WHERE db_role = p_role) USING ERRCODE = '23505';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = p_role) THEN
    EXECUTE format('CREATE ROLE %I LOGIN IN ROLE kadrun_station PASSWORD %L', p_role, p_password_hash);
  ELSE
    EXECUTE format('GRANT kadrun_station TO %I', p_role);
    EXECUTE format('ALTER ROLE %I LOGIN PASSWORD %L', p_role, p_password_hash);
  END IF;
  INSERT INTO station_roles (db_role, station) VALUES (p_role, p_station) ON CONFLICT DO NOTHING;
  INSERT INTO stations (station) VALUES (p_station) ON CONFLICT DO NOTHING;
  PERFORM kadrun_station_role_settings(p_role);
END
$$;
REVOKE ALL ON FUNCTION kadrun_add_station(text, name, text) FROM PUBLIC;

REVOKE ALL ON FUNCTION kadrun_station_hello(text, text, text, text, integer[], integer[], integer, integer),
  kadrun_log_positions(text),
  kadrun_ship_events(text, text[], bigint[], integer[], bytea[], integer[], text[], text[], integer[], timestamp[],
                     text[], integer[], bigint[], bytea[]),
  kadrun_replace_register(text, integer[], text[], text[]), kadrun_refuse_log(text, text, text),
  kadrun_log_records(text, text), kadrun_readmit_log(text, text, bigint, bigint) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION kadrun_station_hello(text, text, text, text, integer[], integer[], integer, integer),
  kadrun_log_positions(text),
  kadrun_ship_events(text, text[], bigint[], integer[], bytea[], integer[], text[], text[], integer[], timestamp[],
                     text[], integer[], bigint[], bytea[]),
  kadrun_replace_register(text, integer[], text[], text[]), kadrun_refuse_log(text, text, text),
  kadrun_log_records(text, text), kadrun_readmit_log(text, text, bigint, bigint) TO kadrun_station;
