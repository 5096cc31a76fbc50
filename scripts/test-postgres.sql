-- The tables of the shared database as the shell uses them, standing in for
-- the web service's schema in tests (the shell itself creates nothing).
-- Columns the shell reads have exactly the types its typed reads accept;
-- columns it leaves out of its inserts have defaults; every unique key its
-- statements count on is declared, and nothing more is constrained than the
-- web service is known to constrain.

BEGIN;

-- The mirror of the local CA state.

CREATE TABLE ca_state (
    ca_id                 TEXT        PRIMARY KEY,
    ca_type               TEXT        NOT NULL,
    common_name           TEXT        NOT NULL,
    certificate_der       BYTEA,
    encrypted_private_key BYTEA,
    key_nonce             BYTEA,
    algorithm             TEXT        NOT NULL,
    serial_counter        BIGINT      NOT NULL DEFAULT 0,
    -- No foreign key: CAs are copied in common-name order, a child may come
    -- before its parent.
    parent_ca_id          TEXT,
    not_before            TIMESTAMPTZ,
    not_after             TIMESTAMPTZ,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    cdp_base_url          TEXT,
    aia_base_url          TEXT,
    ocsp_url              TEXT
);

CREATE TABLE certificates (
    serial          TEXT        PRIMARY KEY,
    subject_cn      TEXT        NOT NULL,
    subject_dn      TEXT        NOT NULL,
    -- No foreign key: a certificate whose CA failed to copy is reported on
    -- its own line.
    issuer_id       TEXT        NOT NULL,
    certificate_der BYTEA       NOT NULL,
    algorithm       TEXT        NOT NULL,
    profile         TEXT        NOT NULL,
    not_before      TIMESTAMPTZ NOT NULL,
    not_after       TIMESTAMPTZ NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked         BOOLEAN     NOT NULL DEFAULT false,
    contact_email   TEXT
);

CREATE TABLE revocations (
    id              BIGSERIAL   PRIMARY KEY,
    serial          TEXT        NOT NULL,
    reason          TEXT        NOT NULL,
    revoked_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_by      TEXT        NOT NULL,
    invalidity_date TIMESTAMPTZ,
    comment         TEXT,
    issuer_id       TEXT
);

CREATE TABLE revocation_events (
    id                 BIGSERIAL   PRIMARY KEY,
    event_type         TEXT        NOT NULL,
    ca_id              TEXT        NOT NULL,
    certificate_serial TEXT        NOT NULL,
    reason             TEXT        NOT NULL,
    reason_code        INTEGER     NOT NULL,
    revoked_at         TIMESTAMPTZ NOT NULL,
    actor              TEXT        NOT NULL
);

CREATE TABLE crl_cache (
    id          BIGSERIAL   PRIMARY KEY,
    ca_id       TEXT        NOT NULL,
    crl_number  BIGINT      NOT NULL,
    this_update TIMESTAMPTZ NOT NULL,
    next_update TIMESTAMPTZ NOT NULL,
    entry_count INTEGER     NOT NULL,
    crl_der     BYTEA       NOT NULL,
    is_delta    BOOLEAN     NOT NULL DEFAULT false,
    UNIQUE (ca_id, crl_number, is_delta)
);

CREATE TABLE audit_log (
    id          BIGSERIAL   PRIMARY KEY,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    action      TEXT        NOT NULL,
    actor       TEXT        NOT NULL,
    target_type TEXT        NOT NULL,
    target_id   TEXT,
    details     JSONB
);

-- Dual control and recovery. The level texts are not constrained: rows in
-- lower case or with unknown levels are read and judged by the shell. The
-- hash columns may be NULL so that a test can stage a broken link.

CREATE TABLE dual_control_config (
    id                         INTEGER     PRIMARY KEY,
    approval_timeout_secs      INTEGER     NOT NULL,
    require_different_users    BOOLEAN     NOT NULL,
    require_different_sessions BOOLEAN     NOT NULL,
    updated_at                 TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by                 TEXT
);

CREATE TABLE dual_control_operations (
    operation_name TEXT        PRIMARY KEY,
    control_level  TEXT        NOT NULL,
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_by     TEXT
);

CREATE TABLE approval_requests (
    id                 TEXT        PRIMARY KEY,
    operation_name     TEXT        NOT NULL,
    operation_details  JSONB       NOT NULL DEFAULT '{}'::jsonb,
    initiated_by       TEXT        NOT NULL,
    required_approvals INTEGER     NOT NULL DEFAULT 1,
    status             TEXT        NOT NULL DEFAULT 'PENDING',
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at         TIMESTAMPTZ,
    completed_at       TIMESTAMPTZ
);

CREATE TABLE approvals (
    id          BIGSERIAL   PRIMARY KEY,
    request_id  TEXT        NOT NULL,
    approved_by TEXT        NOT NULL,
    session_id  TEXT,
    approved_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (request_id, approved_by)
);

CREATE TABLE dual_control_audit_log (
    id                BIGSERIAL   PRIMARY KEY,
    request_id        TEXT        NOT NULL,
    operation_name    TEXT        NOT NULL,
    operation_details JSONB       NOT NULL,
    initiated_by      TEXT        NOT NULL,
    approvers         TEXT[]      NOT NULL,
    completed_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    result            TEXT        NOT NULL,
    previous_hash     TEXT,
    entry_hash        TEXT
);

CREATE TABLE recovery_config (
    id           SERIAL      PRIMARY KEY,
    threshold    INTEGER     NOT NULL DEFAULT 2,
    total_shares INTEGER     NOT NULL DEFAULT 3,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE recovery_audit_log (
    id             BIGSERIAL   PRIMARY KEY,
    session_token  TEXT        NOT NULL,
    recovery_level INTEGER     NOT NULL,
    shares_used    INTEGER[]   NOT NULL,
    action_type    TEXT        NOT NULL,
    action_target  TEXT,
    action_details JSONB,
    performed_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    previous_hash  TEXT,
    entry_hash     TEXT
);

-- The web service chains its audit rows; this stand-in links a row inserted
-- without hashes to the newest row (or to the table's genesis text) and
-- hashes it. Rows inserted with hashes keep them.
CREATE FUNCTION link_audit_row() RETURNS trigger LANGUAGE plpgsql AS $$
DECLARE
    newest TEXT;
BEGIN
    IF NEW.previous_hash IS NULL THEN
        EXECUTE format('SELECT entry_hash FROM %I ORDER BY id DESC LIMIT 1', TG_TABLE_NAME) INTO newest;
        NEW.previous_hash := COALESCE(newest, TG_ARGV[0]);
    END IF;
    IF NEW.entry_hash IS NULL THEN
        NEW.entry_hash := encode(sha256(convert_to(NEW.previous_hash || row_to_json(NEW)::text, 'UTF8')), 'hex');
    END IF;
    RETURN NEW;
END
$$;

CREATE TRIGGER dual_control_audit_log_link BEFORE INSERT ON dual_control_audit_log
    FOR EACH ROW EXECUTE FUNCTION link_audit_row('GENESIS-DUALCONTROL-AUDIT');
CREATE TRIGGER recovery_audit_log_link BEFORE INSERT ON recovery_audit_log
    FOR EACH ROW EXECUTE FUNCTION link_audit_row('GENESIS-RECOVERY-AUDIT');

-- Every dual-control command reads this row first.
INSERT INTO dual_control_config (id, approval_timeout_secs, require_different_users, require_different_sessions)
VALUES (1, 3600, true, true);

-- The administrators of the web service: users, their roles and the
-- certificates they log in with. Rows are deactivated, never deleted. The
-- username is not unique: re-enrolling adds a second active row of the same
-- name.

CREATE TABLE mtls_users (
    id           BIGINT      GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    username     TEXT        NOT NULL,
    display_name TEXT        NOT NULL,
    email        TEXT,
    is_active    BOOLEAN     NOT NULL DEFAULT true,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE mtls_user_roles (
    id         BIGSERIAL   PRIMARY KEY,
    user_id    BIGINT      NOT NULL REFERENCES mtls_users (id),
    role_name  TEXT        NOT NULL,
    ca_id      TEXT,
    granted_by BIGINT      REFERENCES mtls_users (id),
    is_active  BOOLEAN     NOT NULL DEFAULT true,
    granted_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE mtls_user_cert_mappings (
    id               BIGSERIAL   PRIMARY KEY,
    user_id          BIGINT      NOT NULL REFERENCES mtls_users (id),
    cert_fingerprint TEXT        NOT NULL UNIQUE,
    subject_dn       TEXT        NOT NULL,
    issuer_dn        TEXT        NOT NULL,
    serial_number    TEXT        NOT NULL,
    not_before       TIMESTAMPTZ NOT NULL,
    not_after        TIMESTAMPTZ NOT NULL,
    is_active        BOOLEAN     NOT NULL DEFAULT true,
    last_used_at     TIMESTAMPTZ,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMIT;
