-- Version 8: the web's read of a page's stations and days in one function
-- with only the conditions such a read has, so that its plan is kept.
--
-- The effective events take optional conditions ("any station" for an
-- empty array, "any day" for a NULL date) that fold away only when the
-- planner knows the values: a kept (generic) plan of them read every
-- partition, so the page planned its read anew every time.  Here every
-- condition always holds, and the period's partitions are pruned as the
-- plan runs.  The rows are the effective events of the stations and days
-- (the voided records left out by the hash of their keys, as there), then
-- the punches added, then the voided records, each corrected one with its
-- note -- exactly the rows of effective_events and voided_events.  They
-- are as narrow as the page needs: the station as its place in
-- p_stations (1 for the first), the local time as seconds from 1970, the
-- name only where it is not the log's own (a station names a log after
-- its employee), the received time and the correction's parts not at all;
-- in no order, the reader orders them.  Invoker's rights: the caller's row-level security
-- and grants apply to every record and correction read.
CREATE OR REPLACE FUNCTION page_events(p_stations text[], p_from date, p_to date)
RETURNS TABLE (station integer, log text, staff_no integer, bay text, status integer, seconds bigint,
               byte_offset bigint, name text, voided boolean, note text, generation integer, correction bigint)
LANGUAGE sql STABLE PARALLEL SAFE AS $$
  SELECT array_position(p_stations, e.station), e.log, e.staff_no, e.bay, e.status,
         floor(date_part('epoch', e.local_time))::bigint, e.byte_offset, NULLIF(e.name, e.log), NULL::boolean, NULL::text,
         e.generation, NULL::bigint
    FROM public.events e
   WHERE e.station = ANY (p_stations)
     AND e.local_time >= p_from::timestamp AND e.local_time < (p_to + 1)::timestamp
     AND (e.station, e.log, e.generation, e.byte_offset) NOT IN
         (SELECT k.station, k.log, k.generation, k.byte_offset
            FROM public.standing_void_keys(p_stations, p_from, p_to, '{}'::integer[]) k)
  UNION ALL
  SELECT array_position(p_stations, a.station), a.added_log, a.staff_no, a.added_bay, a.added_status,
         floor(date_part('epoch', a.added_time))::bigint, 0, NULLIF(a.added_name, a.added_log), false,
         'added by ' || a.made_by || ': ' || a.reason, NULL, a.id
    FROM public.standing_corrections a
   WHERE a.kind = 'add' AND a.station = ANY (p_stations) AND a.day >= p_from AND a.day <= p_to
  UNION ALL
  SELECT array_position(p_stations, e.station), e.log, e.staff_no, e.bay, e.status,
         floor(date_part('epoch', e.local_time))::bigint, e.byte_offset, NULLIF(e.name, e.log), true,
         'voided by ' || v.made_by || ': ' || v.reason, e.generation, v.id
    FROM public.standing_corrections v
    JOIN public.events e ON e.station = v.station AND e.log = v.voided_log AND e.generation = v.voided_generation
                        AND e.byte_offset = v.voided_offset AND e.local_time = v.voided_time
   WHERE v.kind = 'void' AND v.station = ANY (p_stations) AND v.day >= p_from AND v.day <= p_to
     AND e.local_time >= p_from::timestamp AND e.local_time < (p_to + 1)::timestamp
$$;

REVOKE ALL ON FUNCTION page_events(text[], date, date) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION page_events(text[], date, date) TO kadrun_web, kadrun_reader;
