-- Version 4: corrections, approvals and payroll numbers.  A timekeeper adds a
-- missing punch, voids a wrong one or withdraws an earlier correction, each
-- with a reason; an approved period takes no correction until an admin
-- reopens it.  Nothing a station shipped is ever changed: corrections are
-- rows of their own, and the events, corrections, approvals and reopenings
-- are append-only for every role, the owner included.
--
-- The web application calls the SECURITY DEFINER functions below with the
-- signed-in user's name and address; each looks the user's role and
-- stations up itself and writes the audit log.

-- The station settings for payroll totals, shipped by the forwarder with
-- the pairing settings; NULL or 0: off.
ALTER TABLE stations ADD COLUMN IF NOT EXISTS overtime_day_minutes integer CHECK (overtime_day_minutes >= 0);
ALTER TABLE stations ADD COLUMN IF NOT EXISTS overtime_week_minutes integer CHECK (overtime_week_minutes >= 0);
ALTER TABLE stations ADD COLUMN IF NOT EXISTS break_after_minutes integer CHECK (break_after_minutes >= 0);
ALTER TABLE stations ADD COLUMN IF NOT EXISTS break_minutes integer CHECK (break_minutes >= 0);

-- One row per correction.  `day` is the station date it changes (of the
-- added time, the voided event, or the withdrawn correction), filled in
-- when it is stored, so that approvals can be checked against it.
CREATE TABLE IF NOT EXISTS corrections (
  id                bigserial   PRIMARY KEY,
  station           text        NOT NULL CHECK (station ~ '^[A-Za-z0-9._-]{1,64}$'),
  staff_no          integer     NOT NULL CHECK (staff_no BETWEEN 0 AND 255),
  kind              text        NOT NULL CHECK (kind IN ('add', 'void', 'withdraw')),
  day               date        NOT NULL,
  -- void: the event's key
  voided_log        text,
  voided_generation integer,
  voided_offset     bigint,
  voided_time       timestamp,
  -- withdraw: the correction withdrawn
  withdrawn_id      bigint      REFERENCES corrections (id),
  -- add: the punch, and the log (employee) it joins
  added_time        timestamp,
  added_status      integer     CHECK (added_status BETWEEN 0 AND 255),
  added_bay         text        CHECK (added_bay IN (' ', 'R&D', 'OFF') OR added_bay ~ '^[0-9]{1,3}$'),
  added_log         text,
  added_name        text,
  reason            text        NOT NULL CHECK (char_length(btrim(reason)) BETWEEN 3 AND 200),
  made_by           text        NOT NULL,
  made_at           timestamptz NOT NULL DEFAULT now(),
  address           text        NOT NULL,
  CHECK (kind <> 'void' OR (voided_log IS NOT NULL AND voided_generation IS NOT NULL AND voided_offset IS NOT NULL
                            AND voided_time IS NOT NULL)),
  CHECK (kind <> 'withdraw' OR withdrawn_id IS NOT NULL),
  CHECK (kind <> 'add' OR (added_time IS NOT NULL AND added_status IS NOT NULL AND added_bay IS NOT NULL
                           AND added_log IS NOT NULL AND added_name IS NOT NULL))
);
CREATE INDEX IF NOT EXISTS corrections_station_day ON corrections (station, day);
CREATE INDEX IF NOT EXISTS corrections_day ON corrections (day);
CREATE INDEX IF NOT EXISTS corrections_voided ON corrections (station, voided_log, voided_generation, voided_offset)
  WHERE kind = 'void';
-- A correction is withdrawn once.
CREATE UNIQUE INDEX IF NOT EXISTS corrections_withdrawn_once ON corrections (withdrawn_id) WHERE kind = 'withdraw';

-- "Approve period": who approved which days of a station, and a digest of
-- the effective events they cover.  A reopening is a row of its own.
CREATE TABLE IF NOT EXISTS approvals (
  id           bigserial   PRIMARY KEY,
  station      text        NOT NULL CHECK (station ~ '^[A-Za-z0-9._-]{1,64}$'),
  period_from  date        NOT NULL,
  period_to    date        NOT NULL CHECK (period_to >= period_from),
  events       bigint      NOT NULL,  -- effective events covered
  digest       bytea       NOT NULL CHECK (octet_length(digest) = 32),
  approved_by  text        NOT NULL,
  approved_at  timestamptz NOT NULL DEFAULT now(),
  address      text        NOT NULL
);
CREATE INDEX IF NOT EXISTS approvals_station ON approvals (station, period_from);

CREATE TABLE IF NOT EXISTS reopenings (
  approval_id  bigint      PRIMARY KEY REFERENCES approvals (id),
  reason       text        NOT NULL CHECK (char_length(btrim(reason)) BETWEEN 3 AND 200),
  reopened_by  text        NOT NULL,
  reopened_at  timestamptz NOT NULL DEFAULT now(),
  address      text        NOT NULL
);

-- The number payroll knows an employee of a station by; the same number at
-- two stations is one person in the payroll summary.  Set by an admin.
CREATE TABLE IF NOT EXISTS payroll_numbers (
  station    text        NOT NULL CHECK (station ~ '^[A-Za-z0-9._-]{1,64}$'),
  staff_no   integer     NOT NULL CHECK (staff_no BETWEEN 0 AND 255),
  payroll_no text        NOT NULL CHECK (payroll_no ~ '^[A-Za-z0-9._/-]{1,32}$'),
  set_by     text        NOT NULL,
  set_at     timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (station, staff_no)
);

-- Append-only, whoever asks.  Moving rows of the default partition into a
-- month's partition (kadrun_add_partitions) is not a change of a record and
-- says so for its own transaction.
CREATE OR REPLACE FUNCTION kadrun_refuse_change() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
  IF TG_OP = 'DELETE' AND TG_TABLE_NAME = 'events_default'
     AND coalesce(current_setting('kadrun.moving_rows', true), '') = 'on' THEN
    RETURN OLD;
  END IF;
  RAISE EXCEPTION '% is append-only: % refused', TG_TABLE_NAME, lower(TG_OP) USING ERRCODE = 'insufficient_privilege';
END
$$;

DO $$
DECLARE
  t text;
BEGIN
  -- Row triggers on the partitioned table reach every partition, those
  -- attached later included; TRUNCATE triggers are per table.
  FOREACH t IN ARRAY ARRAY['events', 'corrections', 'approvals', 'reopenings'] LOOP
    EXECUTE format('DROP TRIGGER IF EXISTS append_only ON %I', t);
    EXECUTE format('CREATE TRIGGER append_only BEFORE UPDATE OR DELETE ON %I '
                   'FOR EACH ROW EXECUTE FUNCTION kadrun_refuse_change()', t);
  END LOOP;
  FOR t IN SELECT c.relname FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
            WHERE i.inhparent = 'public.events'::regclass
           UNION ALL SELECT unnest(ARRAY['events', 'corrections', 'approvals', 'reopenings']) LOOP
    EXECUTE format('DROP TRIGGER IF EXISTS append_only_truncate ON %I', t);
    EXECUTE format('CREATE TRIGGER append_only_truncate BEFORE TRUNCATE ON %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION kadrun_refuse_change()', t);
  END LOOP;
END
$$;

-- As before, with the move marked and each new partition kept from TRUNCATE.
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
      PERFORM set_config('kadrun.moving_rows', 'on', true);
      EXECUTE format('WITH moved AS (DELETE FROM events_default WHERE local_time >= %L AND local_time < %L '
                     'RETURNING *) INSERT INTO public.%I SELECT * FROM moved', month, (month + interval '1 month')::date,
                     part);
      PERFORM set_config('kadrun.moving_rows', 'off', true);
      EXECUTE format('ALTER TABLE events ATTACH PARTITION public.%I FOR VALUES FROM (%L) TO (%L)', part, month,
                     (month + interval '1 month')::date);
      EXECUTE format('CREATE TRIGGER append_only_truncate BEFORE TRUNCATE ON public.%I '
                     'FOR EACH STATEMENT EXECUTE FUNCTION kadrun_refuse_change()', part);
      made := made + 1;
    END IF;
    month := (month + interval '1 month')::date;
  END LOOP;
  RETURN made;
END
$$;
REVOKE ALL ON FUNCTION kadrun_add_partitions(date, date) FROM PUBLIC;

-- The approval that keeps station `p_station`'s day `p_day` from changing:
-- approved and not reopened.  NULL when none.
CREATE OR REPLACE FUNCTION kadrun_standing_approval(p_station text, p_day date) RETURNS approvals
LANGUAGE sql STABLE SET search_path = pg_catalog, public, pg_temp AS $$
  SELECT a.* FROM approvals a
   WHERE a.station = p_station AND p_day BETWEEN a.period_from AND a.period_to
     AND NOT EXISTS (SELECT 1 FROM reopenings r WHERE r.approval_id = a.id)
   ORDER BY a.id LIMIT 1
$$;

-- Approvals and corrections of one station are taken one at a time.
CREATE OR REPLACE FUNCTION kadrun_lock_periods(p_station text) RETURNS void
LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$
  SELECT pg_advisory_xact_lock(47110204, hashtext(p_station))
$$;

-- Every correction stored, however it comes: what it points at exists at
-- its own station, and its day is in no standing approval.
CREATE OR REPLACE FUNCTION kadrun_check_correction() RETURNS trigger
LANGUAGE plpgsql SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  target corrections%ROWTYPE;
  found_event events%ROWTYPE;
  standing approvals%ROWTYPE;
BEGIN
  IF NEW.kind = 'void' THEN
    SELECT * INTO found_event FROM events e
     WHERE e.station = NEW.station AND e.log = NEW.voided_log AND e.generation = NEW.voided_generation
       AND e.byte_offset = NEW.voided_offset;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'station % has no record at log %, generation %, offset %', NEW.station, NEW.voided_log,
        NEW.voided_generation, NEW.voided_offset USING ERRCODE = 'no_data_found';
    END IF;
    IF EXISTS (SELECT 1 FROM standing_corrections c WHERE c.kind = 'void' AND c.station = NEW.station
                  AND c.voided_log = NEW.voided_log AND c.voided_generation = NEW.voided_generation
                  AND c.voided_offset = NEW.voided_offset) THEN
      RAISE EXCEPTION 'that record is already voided' USING ERRCODE = 'unique_violation';
    END IF;
    NEW.staff_no := found_event.staff_no;
    NEW.voided_time := found_event.local_time;
    NEW.day := found_event.local_time::date;
  ELSIF NEW.kind = 'withdraw' THEN
    SELECT * INTO target FROM corrections c WHERE c.id = NEW.withdrawn_id AND c.station = NEW.station;
    IF NOT FOUND THEN
      RAISE EXCEPTION 'station % has no correction %', NEW.station, NEW.withdrawn_id USING ERRCODE = 'no_data_found';
    END IF;
    IF target.kind = 'withdraw' THEN
      RAISE EXCEPTION 'correction % is a withdrawal; it cannot be withdrawn', target.id
        USING ERRCODE = 'invalid_parameter_value';
    END IF;
    IF EXISTS (SELECT 1 FROM corrections c WHERE c.kind = 'withdraw' AND c.withdrawn_id = target.id) THEN
      RAISE EXCEPTION 'correction % is already withdrawn', target.id USING ERRCODE = 'unique_violation';
    END IF;
    NEW.staff_no := target.staff_no;
    NEW.day := target.day;
  ELSE
    NEW.day := NEW.added_time::date;
  END IF;
  PERFORM kadrun_lock_periods(NEW.station);
  standing := kadrun_standing_approval(NEW.station, NEW.day);
  IF standing.id IS NOT NULL THEN
    RAISE EXCEPTION 'station % is approved from % to % (approval %, by % at %): reopen the period first',
      NEW.station, standing.period_from, standing.period_to, standing.id, standing.approved_by,
      to_char(standing.approved_at, 'YYYY-MM-DD HH24:MI:SS TZH:TZM')
      USING ERRCODE = 'object_not_in_prerequisite_state', DETAIL = 'approval ' || standing.id;
  END IF;
  RETURN NEW;
END
$$;

-- Corrections that stand: adds and voids not withdrawn.
CREATE OR REPLACE VIEW standing_corrections WITH (security_invoker = true) AS
  SELECT c.* FROM corrections c
   WHERE c.kind IN ('add', 'void')
     AND NOT EXISTS (SELECT 1 FROM corrections w WHERE w.kind = 'withdraw' AND w.withdrawn_id = c.id);

DROP TRIGGER IF EXISTS check_correction ON corrections;
CREATE TRIGGER check_correction BEFORE INSERT ON corrections
  FOR EACH ROW EXECUTE FUNCTION kadrun_check_correction();

-- THE EFFECTIVE EVENTS: the records as shipped, minus those a standing
-- correction voids, plus the punches a standing correction adds.  Every
-- reader of attendance goes through this one function (the empty array and
-- NULL select everything); `correction` is the adding correction's id,
-- with who made it and why, NULL for a shipped record.  Dates are whole station days, `p_to`
-- included.  It runs with the caller's rights, so a reader sees only its
-- stations.
CREATE OR REPLACE FUNCTION effective_events(p_stations text[], p_from date, p_to date, p_staff integer[])
RETURNS TABLE (station text, log text, generation integer, byte_offset bigint, staff_no integer, name text,
               bay text, status integer, local_time timestamp, received_at timestamptz, correction bigint,
               corrected_by text, reason text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
  SELECT e.station, e.log, e.generation, e.byte_offset, e.staff_no, e.name, e.bay, e.status, e.local_time,
         e.received_at, NULL::bigint, NULL::text, NULL::text
    FROM public.events e
   WHERE (cardinality(p_stations) = 0 OR e.station = ANY (p_stations))
     AND (p_from IS NULL OR e.local_time >= p_from) AND (p_to IS NULL OR e.local_time < p_to + 1)
     AND (cardinality(p_staff) = 0 OR e.staff_no = ANY (p_staff))
     -- The selection again on the voids, so that only those of the
     -- stations and days asked for are read.
     AND NOT EXISTS (SELECT 1 FROM public.standing_corrections v
                      WHERE v.kind = 'void' AND v.station = e.station AND v.voided_log = e.log
                        AND v.voided_generation = e.generation AND v.voided_offset = e.byte_offset
                        AND (cardinality(p_stations) = 0 OR v.station = ANY (p_stations))
                        AND (p_from IS NULL OR v.day >= p_from) AND (p_to IS NULL OR v.day <= p_to))
  UNION ALL
  SELECT a.station, a.added_log, NULL, NULL, a.staff_no, a.added_name, a.added_bay, a.added_status, a.added_time,
         a.made_at, a.id, a.made_by, a.reason
    FROM public.standing_corrections a
   WHERE a.kind = 'add'
     AND (cardinality(p_stations) = 0 OR a.station = ANY (p_stations))
     AND (p_from IS NULL OR a.day >= p_from) AND (p_to IS NULL OR a.day <= p_to)
     AND (cardinality(p_staff) = 0 OR a.staff_no = ANY (p_staff))
$$;

-- The shipped records a standing correction voids, with its id: what the
-- days' remarks and the pages name beside the effective events.
CREATE OR REPLACE FUNCTION voided_events(p_stations text[], p_from date, p_to date, p_staff integer[])
RETURNS TABLE (station text, log text, generation integer, byte_offset bigint, staff_no integer, name text,
               bay text, status integer, local_time timestamp, received_at timestamptz, correction bigint,
               corrected_by text, reason text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
  SELECT e.station, e.log, e.generation, e.byte_offset, e.staff_no, e.name, e.bay, e.status, e.local_time,
         e.received_at, v.id, v.made_by, v.reason
    FROM public.standing_corrections v
    JOIN public.events e ON e.station = v.station AND e.log = v.voided_log AND e.generation = v.voided_generation
                        AND e.byte_offset = v.voided_offset AND e.local_time = v.voided_time
   WHERE v.kind = 'void'
     AND (cardinality(p_stations) = 0 OR v.station = ANY (p_stations))
     AND (p_from IS NULL OR v.day >= p_from) AND (p_to IS NULL OR v.day <= p_to)
     -- Again on the records, so that only the period's partitions are planned and read.
     AND (p_from IS NULL OR e.local_time >= p_from) AND (p_to IS NULL OR e.local_time < p_to + 1)
     AND (cardinality(p_staff) = 0 OR v.staff_no = ANY (p_staff))
$$;

-- Each approval with its state: reopened (by whom, why), and changed since
-- approval when a record of its days arrived after it was approved (a
-- station that was offline).
CREATE OR REPLACE VIEW approval_states WITH (security_invoker = true) AS
  SELECT a.id, a.station, a.period_from, a.period_to, a.events, a.digest, a.approved_by, a.approved_at,
         r.approval_id IS NOT NULL AS reopened, r.reopened_by, r.reopened_at, r.reason AS reopen_reason,
         l.late AS late_records, l.late > 0 AS changed_since_approval
    FROM approvals a
    LEFT JOIN reopenings r ON r.approval_id = a.id
    CROSS JOIN LATERAL (SELECT count(*) AS late FROM events e
                         WHERE e.station = a.station AND e.local_time >= a.period_from
                           AND e.local_time < a.period_to + 1 AND e.received_at > a.approved_at) l;

-- The digest of station `p_station`'s effective events from `p_from` to
-- `p_to`, and how many there are.
CREATE OR REPLACE FUNCTION kadrun_effective_digest(p_station text, p_from date, p_to date,
                                                   OUT events bigint, OUT digest bytea)
LANGUAGE sql STABLE SET search_path = pg_catalog, public, pg_temp AS $$
  SELECT count(*), sha256(convert_to(coalesce(string_agg(
           concat_ws('|', x.log, x.generation, x.byte_offset, x.staff_no, x.bay, x.status, x.local_time, x.correction),
           E'\n' ORDER BY x.local_time, x.log, x.generation, x.byte_offset, x.correction), ''), 'UTF8'))
    FROM effective_events(ARRAY[p_station], p_from, p_to, '{}') x
$$;

-- The web user `p_user` may change station `p_station`: an admin, or a
-- timekeeper given that station, enabled.  Returns the role.
CREATE OR REPLACE FUNCTION kadrun_check_web_user(p_user text, p_station text, p_admin_only boolean) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  who web_users%ROWTYPE;
BEGIN
  SELECT * INTO who FROM web_users u WHERE u.name = p_user AND NOT u.disabled;
  IF FOUND AND who.role = 'admin' THEN
    RETURN who.role;
  END IF;
  IF FOUND AND NOT p_admin_only AND who.role = 'timekeeper'
     AND EXISTS (SELECT 1 FROM web_user_stations s WHERE s.user_name = p_user AND s.station = p_station) THEN
    RETURN who.role;
  END IF;
  RAISE EXCEPTION 'user % may not % station %', coalesce(p_user, '(none)'),
    CASE WHEN p_admin_only THEN 'reopen periods of' ELSE 'correct' END, coalesce(p_station, '(none)')
    USING ERRCODE = 'insufficient_privilege';
END
$$;

-- "Add a missing punch": `p_status` at `p_time` (station clock) for staff
-- number `p_staff`, joining the log that employee's latest record at the
-- station is in (or, with none, the register's name).  Returns its id.
CREATE OR REPLACE FUNCTION kadrun_add_punch(p_user text, p_address text, p_station text, p_staff integer,
                                            p_time timestamp, p_status integer, p_bay text, p_reason text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  the_log text;
  the_name text;
  made bigint;
BEGIN
  PERFORM kadrun_check_web_user(p_user, p_station, false);
  SELECT e.log, e.name INTO the_log, the_name FROM events e
   WHERE e.station = p_station AND e.staff_no = p_staff ORDER BY e.local_time DESC LIMIT 1;
  IF the_log IS NULL THEN
    SELECT m.name, m.name INTO the_log, the_name FROM employees m
     WHERE m.station = p_station AND m.staff_no = p_staff::text ORDER BY m.position LIMIT 1;
  END IF;
  IF the_log IS NULL THEN
    RAISE EXCEPTION 'station % knows no employee with staff number %', p_station, p_staff USING ERRCODE = 'no_data_found';
  END IF;
  INSERT INTO corrections (station, staff_no, kind, day, added_time, added_status, added_bay, added_log, added_name,
                           reason, made_by, address)
  VALUES (p_station, p_staff, 'add', p_time::date, p_time, p_status, coalesce(nullif(p_bay, ''), ' '), the_log,
          the_name, btrim(p_reason), p_user, p_address)
  RETURNING id INTO made;
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'add punch', format('correction %s: station %s, staff %s, %s status %s: %s', made,
          p_station, p_staff, to_char(p_time, 'YYYY-MM-DD HH24:MI:SS'), p_status, btrim(p_reason)));
  RETURN made;
END
$$;

-- "Void this punch": the record of station `p_station` at log `p_log`,
-- generation `p_generation`, offset `p_offset`.  Returns the correction's id.
CREATE OR REPLACE FUNCTION kadrun_void_event(p_user text, p_address text, p_station text, p_log text,
                                             p_generation integer, p_offset bigint, p_reason text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  made bigint;
  was timestamp;
BEGIN
  PERFORM kadrun_check_web_user(p_user, p_station, false);
  -- staff_no and day are the event's, filled in by the check on insert.
  INSERT INTO corrections (station, staff_no, kind, day, voided_log, voided_generation, voided_offset, voided_time,
                           reason, made_by, address)
  VALUES (p_station, 0, 'void', 'epoch', p_log, p_generation, p_offset, 'epoch', btrim(p_reason), p_user, p_address)
  RETURNING id, voided_time INTO made, was;
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'void punch', format('correction %s: station %s, log %s, generation %s, offset %s (%s): %s',
          made, p_station, p_log, p_generation, p_offset, to_char(was, 'YYYY-MM-DD HH24:MI:SS'), btrim(p_reason)));
  RETURN made;
END
$$;

-- "Withdraw": correction `p_correction` of station `p_station` stands no
-- more.  Returns the withdrawal's id.
CREATE OR REPLACE FUNCTION kadrun_withdraw_correction(p_user text, p_address text, p_station text,
                                                      p_correction bigint, p_reason text)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  made bigint;
BEGIN
  PERFORM kadrun_check_web_user(p_user, p_station, false);
  INSERT INTO corrections (station, staff_no, kind, day, withdrawn_id, reason, made_by, address)
  VALUES (p_station, 0, 'withdraw', 'epoch', p_correction, btrim(p_reason), p_user, p_address)
  RETURNING id INTO made;
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'withdraw correction',
          format('correction %s withdraws %s: station %s: %s', made, p_correction, p_station, btrim(p_reason)));
  RETURN made;
END
$$;

-- "Approve period": station `p_station`'s days `p_from` to `p_to`, with the
-- digest of their effective events.  A period overlapping a standing
-- approval is refused.  Returns the approval's id.
CREATE OR REPLACE FUNCTION kadrun_approve_period(p_user text, p_address text, p_station text, p_from date,
                                                 p_to date)
RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  overlap approvals%ROWTYPE;
  covered record;
  made bigint;
BEGIN
  PERFORM kadrun_check_web_user(p_user, p_station, false);
  IF p_from IS NULL OR p_to IS NULL OR p_to < p_from THEN
    RAISE EXCEPTION 'a period runs from a date to the same or a later one' USING ERRCODE = 'invalid_parameter_value';
  END IF;
  PERFORM kadrun_lock_periods(p_station);
  SELECT a.* INTO overlap FROM approvals a
   WHERE a.station = p_station AND a.period_from <= p_to AND a.period_to >= p_from
     AND NOT EXISTS (SELECT 1 FROM reopenings r WHERE r.approval_id = a.id)
   ORDER BY a.id LIMIT 1;
  IF FOUND THEN
    RAISE EXCEPTION 'station % is already approved from % to % (approval %, by %)', p_station, overlap.period_from,
      overlap.period_to, overlap.id, overlap.approved_by
      USING ERRCODE = 'object_not_in_prerequisite_state', DETAIL = 'approval ' || overlap.id;
  END IF;
  SELECT * INTO covered FROM kadrun_effective_digest(p_station, p_from, p_to);
  INSERT INTO approvals (station, period_from, period_to, events, digest, approved_by, address)
  VALUES (p_station, p_from, p_to, covered.events, covered.digest, p_user, p_address)
  RETURNING id INTO made;
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'approve period', format('approval %s: station %s, %s to %s, %s events, digest %s', made,
          p_station, p_from, p_to, covered.events, encode(covered.digest, 'hex')));
  RETURN made;
END
$$;

-- "Reopen period", for an admin: approval `p_approval` stands no more.
CREATE OR REPLACE FUNCTION kadrun_reopen_period(p_user text, p_address text, p_approval bigint, p_reason text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
DECLARE
  target approvals%ROWTYPE;
BEGIN
  SELECT * INTO target FROM approvals a WHERE a.id = p_approval;
  PERFORM kadrun_check_web_user(p_user, target.station, true);
  IF target.id IS NULL THEN
    RAISE EXCEPTION 'there is no approval %', p_approval USING ERRCODE = 'no_data_found';
  END IF;
  PERFORM kadrun_lock_periods(target.station);
  IF EXISTS (SELECT 1 FROM reopenings r WHERE r.approval_id = p_approval) THEN
    RAISE EXCEPTION 'approval % is already reopened', p_approval USING ERRCODE = 'unique_violation';
  END IF;
  INSERT INTO reopenings (approval_id, reason, reopened_by, address) VALUES (p_approval, btrim(p_reason), p_user, p_address);
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'reopen period', format('approval %s: station %s, %s to %s: %s', p_approval,
          target.station, target.period_from, target.period_to, btrim(p_reason)));
END
$$;

-- An employee's payroll number, for an admin; an empty number removes it.
CREATE OR REPLACE FUNCTION kadrun_set_payroll_number(p_user text, p_address text, p_station text, p_staff integer,
                                                     p_payroll_no text)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_web_user(p_user, p_station, true);
  IF coalesce(p_payroll_no, '') = '' THEN
    DELETE FROM payroll_numbers WHERE station = p_station AND staff_no = p_staff;
  ELSE
    INSERT INTO payroll_numbers (station, staff_no, payroll_no, set_by) VALUES (p_station, p_staff, p_payroll_no, p_user)
    ON CONFLICT (station, staff_no) DO UPDATE SET payroll_no = excluded.payroll_no, set_by = excluded.set_by,
                                                  set_at = now();
  END IF;
  INSERT INTO audit (actor, address, action, detail)
  VALUES (p_user, p_address, 'set payroll number',
          format('station %s, staff %s: %s', p_station, p_staff, coalesce(nullif(p_payroll_no, ''), '(none)')));
END
$$;

-- The forwarder's payroll settings of a station, beside its greeting.
CREATE OR REPLACE FUNCTION kadrun_station_pay_settings(p_station text, p_overtime_day_minutes integer,
                                                       p_overtime_week_minutes integer, p_break_after_minutes integer,
                                                       p_break_minutes integer)
RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, public, pg_temp AS $$
BEGIN
  PERFORM kadrun_check_station(p_station);
  UPDATE stations s SET overtime_day_minutes = nullif(p_overtime_day_minutes, 0),
         overtime_week_minutes = nullif(p_overtime_week_minutes, 0),
         break_after_minutes = nullif(p_break_after_minutes, 0), break_minutes = nullif(p_break_minutes, 0)
   WHERE s.station = p_station;
END
$$;

-- Grants.  No role the programs use may change or delete a correction, an
-- approval or a reopening: they add them through the functions above.
REVOKE ALL ON corrections, approvals, reopenings, payroll_numbers, standing_corrections, approval_states FROM PUBLIC;
REVOKE ALL ON FUNCTION kadrun_refuse_change(), kadrun_standing_approval(text, date), kadrun_lock_periods(text),
  kadrun_check_correction(), kadrun_effective_digest(text, date, date), kadrun_check_web_user(text, text, boolean),
  kadrun_add_punch(text, text, text, integer, timestamp, integer, text, text),
  kadrun_void_event(text, text, text, text, integer, bigint, text),
  kadrun_withdraw_correction(text, text, text, bigint, text), kadrun_approve_period(text, text, text, date, date),
  kadrun_reopen_period(text, text, bigint, text), kadrun_set_payroll_number(text, text, text, integer, text),
  kadrun_station_pay_settings(text, integer, integer, integer, integer) FROM PUBLIC;

GRANT SELECT ON corrections, approvals, reopenings, payroll_numbers, standing_corrections, approval_states
  TO kadrun_web, kadrun_reader;
GRANT EXECUTE ON FUNCTION effective_events(text[], date, date, integer[]), voided_events(text[], date, date, integer[])
  TO kadrun_web, kadrun_reader;
GRANT EXECUTE ON FUNCTION kadrun_add_punch(text, text, text, integer, timestamp, integer, text, text),
  kadrun_void_event(text, text, text, text, integer, bigint, text),
  kadrun_withdraw_correction(text, text, text, bigint, text), kadrun_approve_period(text, text, text, date, date),
  kadrun_reopen_period(text, text, bigint, text), kadrun_set_payroll_number(text, text, text, integer, text)
  TO kadrun_web;
GRANT EXECUTE ON FUNCTION kadrun_station_pay_settings(text, integer, integer, integer, integer) TO kadrun_station;

-- Readers see their stations' corrections, approvals and payroll numbers.
ALTER TABLE corrections ENABLE ROW LEVEL SECURITY;
ALTER TABLE approvals ENABLE ROW LEVEL SECURITY;
ALTER TABLE payroll_numbers ENABLE ROW LEVEL SECURITY;
DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['corrections', 'approvals', 'payroll_numbers'] LOOP
    EXECUTE format('DROP POLICY IF EXISTS reader_stations ON %I', t);
    EXECUTE format('CREATE POLICY reader_stations ON %I FOR SELECT TO kadrun_reader USING ('
                   '''*'' = ANY (ARRAY(SELECT r.station FROM reader_stations r WHERE r.db_role = current_user)) '
                   'OR station = ANY (ARRAY(SELECT r.station FROM reader_stations r WHERE r.db_role = current_user)))',
                   t);
    EXECUTE format('DROP POLICY IF EXISTS web_reads_all ON %I', t);
    EXECUTE format('CREATE POLICY web_reads_all ON %I FOR SELECT TO kadrun_web USING (true)', t);
  END LOOP;
END
$$;
