-- Standby on this storefront: one Mealbrook Printer Agent prints for a storefront (or vendor) and any
-- other stands by, taking over once the first stops renewing its lease. Run once in the backend's SQL
-- editor, then tick "Standby on this storefront" in each agent. Running it again changes nothing.
--
-- The lease and the claims are kept on the database's own clock, so no till's clock decides who prints.
-- Every change of holder raises the lease's epoch; a claim or an outcome written with any other epoch, or
-- by any other holder, or after the lease ran out, is refused by the database itself (a trigger). An
-- agent that was paused or cut off and still believes it holds the lease therefore cannot print.

create table if not exists public.print_leases (
  target_kind text not null check (target_kind in ('storefront', 'vendor')),
  target_id text not null,
  holder text not null,
  epoch bigint not null,
  expires_at timestamptz not null,
  primary key (target_kind, target_id)
);

-- One row per printout of a bill's stamp: the record between agents of what was sent and what printed.
create table if not exists public.print_claims (
  id bigserial primary key,
  target_kind text not null check (target_kind in ('storefront', 'vendor')),
  target_id text not null,
  order_id text not null,
  bill_stamp text not null,
  printout text not null,
  holder text not null,
  epoch bigint not null,
  claimed_at timestamptz not null default now(),
  outcome text check (outcome in ('printed', 'may_have_printed')),
  outcome_at timestamptz,
  unique (target_kind, target_id, order_id, bill_stamp, printout)
);

-- Whether the target is one of this backend's storefronts or vendors.
create or replace function public.print_target_exists(p_kind text, p_id text) returns boolean
language sql stable security definer set search_path = public as $$
  select case p_kind
    when 'storefront' then exists (select 1 from public.storefronts s where s.id::text = p_id)
    when 'vendor' then exists (select 1 from public.vendors v where v.id::text = p_id)
    else false end;
$$;

-- Takes or renews the lease of a target for `p_holder`, for `p_term_seconds` (3 to 60) from the
-- database's now. The holder renews its own lease while it runs; another takes it only once it ran out,
-- and every taking raises the epoch. Returns the lease as it stands, and whether `p_holder` holds it.
create or replace function public.acquire_print_lease(p_target_kind text, p_target_id text, p_holder text,
                                                      p_term_seconds integer default 10)
returns table (holder text, epoch bigint, expires_at timestamptz, granted boolean)
language plpgsql volatile security definer set search_path = public as $$
declare
  term interval := make_interval(secs => least(greatest(coalesce(p_term_seconds, 10), 3), 60));
begin
  if p_holder is null or length(p_holder) = 0 or length(p_holder) > 200 then
    raise exception 'a lease needs its holder' using errcode = '22023';
  end if;
  if not public.print_target_exists(p_target_kind, p_target_id) then
    raise exception 'no such storefront or vendor' using errcode = '42501';
  end if;
  insert into public.print_leases as l (target_kind, target_id, holder, epoch, expires_at)
  values (p_target_kind, p_target_id, p_holder, 1, now() + term)
  on conflict (target_kind, target_id) do update
    set holder = excluded.holder,
        -- Renewed in time: the same epoch. Taken after it ran out (by anyone): the next.
        epoch = case when l.holder = excluded.holder and l.expires_at > now() then l.epoch else l.epoch + 1 end,
        expires_at = excluded.expires_at
    where (l.holder = excluded.holder and l.expires_at > now()) or l.expires_at <= now();
  return query
    select l.holder, l.epoch, l.expires_at, (l.holder = p_holder and l.expires_at > now())
    from public.print_leases l where l.target_kind = p_target_kind and l.target_id = p_target_id;
end;
$$;

-- A holder that stops lets go at once, so the standby need not wait for the term to run out.
create or replace function public.release_print_lease(p_target_kind text, p_target_id text, p_holder text,
                                                      p_epoch bigint)
returns boolean
language plpgsql volatile security definer set search_path = public as $$
begin
  update public.print_leases l set expires_at = now()
    where l.target_kind = p_target_kind and l.target_id = p_target_id and l.holder = p_holder
      and l.epoch = p_epoch and l.expires_at > now();
  return found;
end;
$$;

-- The fence: a claim or its outcome is written only by the lease's holder, with its epoch, while it runs.
-- What a claim is of never changes once written.
create or replace function public.print_claim_fence() returns trigger
language plpgsql security definer set search_path = public as $$
declare
  lease public.print_leases%rowtype;
begin
  if tg_op = 'UPDATE' and (new.target_kind, new.target_id, new.order_id, new.bill_stamp, new.printout, new.claimed_at)
                          is distinct from
                          (old.target_kind, old.target_id, old.order_id, old.bill_stamp, old.printout, old.claimed_at) then
    raise exception 'a claim is not moved to another printout' using errcode = '42501';
  end if;
  select * into lease from public.print_leases l
    where l.target_kind = new.target_kind and l.target_id = new.target_id for share;
  if not found or lease.holder <> new.holder or lease.epoch <> new.epoch or lease.expires_at <= now() then
    raise exception 'print lease not held: epoch % of % is not the lease''s', new.epoch, new.holder
      using errcode = '42501';
  end if;
  if tg_op = 'INSERT' then
    new.claimed_at := now();
  end if;
  if new.outcome is not null and (tg_op = 'INSERT' or old.outcome is distinct from new.outcome) then
    new.outcome_at := now();
  end if;
  return new;
end;
$$;

drop trigger if exists print_claim_fence on public.print_claims;
create trigger print_claim_fence before insert or update on public.print_claims
  for each row execute function public.print_claim_fence();

-- The anonymous role (the agent's key): it reads the leases and the claims of existing targets, writes
-- claims and their outcomes under the fence, and changes a lease only through the functions above.
alter table public.print_leases enable row level security;
alter table public.print_claims enable row level security;

drop policy if exists print_leases_read on public.print_leases;
create policy print_leases_read on public.print_leases for select to anon
  using (public.print_target_exists(target_kind, target_id));

drop policy if exists print_claims_read on public.print_claims;
create policy print_claims_read on public.print_claims for select to anon
  using (public.print_target_exists(target_kind, target_id));
drop policy if exists print_claims_write on public.print_claims;
create policy print_claims_write on public.print_claims for insert to anon
  with check (public.print_target_exists(target_kind, target_id));
drop policy if exists print_claims_outcome on public.print_claims;
create policy print_claims_outcome on public.print_claims for update to anon
  using (public.print_target_exists(target_kind, target_id))
  with check (public.print_target_exists(target_kind, target_id));

revoke all on public.print_leases, public.print_claims from anon;
grant select on public.print_leases to anon;
grant select, insert on public.print_claims to anon;
grant update (outcome, holder, epoch) on public.print_claims to anon;
grant usage on sequence public.print_claims_id_seq to anon;
revoke all on function public.acquire_print_lease(text, text, text, integer) from public;
revoke all on function public.release_print_lease(text, text, text, bigint) from public;
revoke all on function public.print_target_exists(text, text) from public;
grant execute on function public.acquire_print_lease(text, text, text, integer) to anon;
grant execute on function public.release_print_lease(text, text, text, bigint) to anon;
grant execute on function public.print_target_exists(text, text) to anon;
