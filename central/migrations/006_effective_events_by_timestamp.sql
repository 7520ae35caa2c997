-- Version 6: the effective events, the voided ones and the approvals'
-- late records compare the records' local time with timestamps, not with
-- dates.  A timestamp-to-date comparison is not leakproof, so under
-- row-level security (the web application's and the readers' roles) the
-- planner could not use the column's statistics: it took a month of many
-- stations for a few rows and read it by nested loops, ten times slower
-- than the owner's plan.  The functions are otherwise as in version 4.

CREATE OR REPLACE FUNCTION effective_events(p_stations text[], p_from date, p_to date, p_staff integer[])
RETURNS TABLE (station text, log text, generation integer, byte_offset bigint, staff_no integer, name text,
               bay text, status integer, local_time timestamp, received_at timestamptz, correction bigint,
               corrected_by text, reason text)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
  SELECT e.station, e.log, e.generation, e.byte_offset, e.staff_no, e.name, e.bay, e.status, e.local_time,
         e.received_at, NULL::bigint, NULL::text, NULL::text
    FROM public.events e
   WHERE (cardinality(p_stations) = 0 OR e.station = ANY (p_stations))
     AND (p_from IS NULL OR e.local_time >= p_from::timestamp)
     AND (p_to IS NULL OR e.local_time < (p_to + 1)::timestamp)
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
     AND (p_from IS NULL OR e.local_time >= p_from::timestamp)
     AND (p_to IS NULL OR e.local_time < (p_to + 1)::timestamp)
     AND (cardinality(p_staff) = 0 OR v.staff_no = ANY (p_staff))
$$;

CREATE OR REPLACE VIEW approval_states WITH (security_invoker = true) AS
  SELECT a.id, a.station, a.period_from, a.period_to, a.events, a.digest, a.approved_by, a.approved_at,
         r.approval_id IS NOT NULL AS reopened, r.reopened_by, r.reopened_at, r.reason AS reopen_reason,
         l.late AS late_records, l.late > 0 AS changed_since_approval
    FROM approvals a
    LEFT JOIN reopenings r ON r.approval_id = a.id
    CROSS JOIN LATERAL (SELECT count(*) AS late FROM events e
                         WHERE e.station = a.station AND e.local_time >= a.period_from::timestamp
                           AND e.local_time < (a.period_to + 1)::timestamp AND e.received_at > a.approved_at) l;
