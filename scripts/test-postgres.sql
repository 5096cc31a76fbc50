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

COMMIT;
