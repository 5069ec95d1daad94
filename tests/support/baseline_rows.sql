-- Rows in every table of the frozen baseline, as an installation that ran
-- the baseline's build for a while holds them: an operator, two Veskos (one
-- deleted since), their enrollment, certificates seen and issued, a closed
-- renewal, the built-in CA, tokens, settings and a backup. Written once
-- against the baseline's schema; the upgrade tests load it before today's
-- migrations run. Never changed: it stands for databases already out there.

-- Auth.
INSERT INTO users (id, username, password_hash, created_at, last_login_at, role, display_name,
                   updated_at) VALUES
  ('7d2c1f0e-0b7a-4c55-9d4e-1f6a2b3c4d5e', 'fx-admin',
   '$argon2id$v=19$m=19456,t=2,p=1$Zml4dHVyZXNhbHQ$Zml4dHVyZWhhc2hmaXh0dXJlaGFzaA',
   '2026-12-01T08:00:00+00:00', '2026-12-20T09:00:00+00:00', 'super_admin', 'Fixture Admin',
   '2026-12-01T08:00:00+00:00'),
  ('8e3d2a1f-1c8b-4d66-8e5f-2a7b3c4d5e6f', 'fx-auditor',
   '$argon2id$v=19$m=19456,t=2,p=1$Zml4dHVyZXNhbHQy$Zml4dHVyZWhhc2hmaXh0dXJlaGFzaDI',
   '2026-12-02T08:00:00+00:00', NULL, 'auditor', NULL, NULL);
INSERT INTO sessions (id, user_id, token_hash, created_at, expires_at) VALUES
  ('c0000000-0000-4000-8000-000000000001', '7d2c1f0e-0b7a-4c55-9d4e-1f6a2b3c4d5e',
   '5f2b7c1d9e8a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a0b9c',
   '2026-12-20T09:00:00+00:00', '2026-12-21T09:00:00+00:00');
INSERT INTO mcp_tokens (id, token_hash, label, scope, expires_at, revoked_at, created_at,
                        last_used_at) VALUES
  ('a0000000-0000-4000-8000-00000000f001',
   '0d1c2b3a4f5e6d7c8b9a0f1e2d3c4b5a69788796a5b4c3d2e1f0a9b8c7d6e5f4', 'assistant', 'act',
   '2027-03-01T00:00:00+00:00', NULL, '2026-12-05T10:00:00+00:00', '2026-12-20T10:00:00+00:00');
INSERT INTO approval_requests (id, gate_type, target_kind, target_id, target_scope,
                               requester_actor, requester_actor_type, requested_transition,
                               risk_summary, evidence_refs, evidence_bundle_hash, requested_at,
                               expires_at, status, created_audit_id, decided_at,
                               final_decision_id, consumed_at, consumed_by_actor,
                               consumed_audit_id, created_at, updated_at) VALUES
  ('appr-fx-1', 'ca.intermediate.rotate', 'intermediate_ca', 'intermediate', '{}',
   'user:fx-admin', 'human', 'rotate', 'yearly rotation', '[]', NULL,
   '2026-12-10T08:00:00+00:00', '2026-12-11T08:00:00+00:00', 'approved', 'aud-fx-7',
   '2026-12-10T09:00:00+00:00', 'dec-fx-1', '2026-12-10T10:00:00+00:00', 'user:fx-admin',
   'aud-fx-8', '2026-12-10T08:00:00+00:00', '2026-12-10T10:00:00+00:00');
INSERT INTO audit_log (id, event_type, actor, target_id, detail, created_at, policy_version,
                       cert_serial, identity_id, profile_version, binding_id) VALUES
  ('aud-fx-1', 'mcp_token_minted', 'user:fx-admin', 'a0000000-0000-4000-8000-00000000f001',
   'MCP token minted from the Access page: label=assistant scope=act expires=2027-03-01T00:00:00+00:00',
   '2026-12-05T10:00:00+00:00', NULL, NULL, NULL, NULL, NULL),
  ('aud-fx-2', 'agent_enrolled', 'web-fx.internal', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c',
   'enrolled', '2026-12-01T09:00:00+00:00', NULL, '4F1A', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c',
   NULL, 'bind-fx-web'),
  ('aud-fx-3', 'vesko_deleted', 'user:fx-admin', '9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d',
   'Vesko ''old-fx.internal'' deleted', '2026-12-15T12:00:00+00:00', NULL, NULL, NULL, NULL,
   NULL);

-- Fleet.
INSERT INTO agents (id, name, enrolled_at, last_seen, status, segment, location, labels,
                    enrolled_from_ip, cert_fingerprint, scan_interval,
                    scan_interval_running_seconds, cert_cn, reported_hooks, last_seen_from_ip,
                    dark_alerted_at) VALUES
  ('3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'web-fx.internal', '2026-12-01T09:00:00+00:00',
   '2026-12-21T09:30:00+00:00', 'active', 'dmz', 'rack 4', '{"team":"web"}', '192.0.2.7',
   'AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89',
   '6h', 21600, 'web-fx.internal',
   '[{"event":"deploy","path":"/etc/vesko/hooks/reload","sha256":"ab","mode":"0755","size":10,"modified_at":"2026-12-01T00:00:00Z"}]',
   '192.0.2.7', NULL),
  ('5a1d3c7e-9f20-4b6d-a3e8-7c6b5a4d3e2f', 'db-fx.internal', '2026-12-02T09:00:00+00:00',
   '2026-12-03T09:31:00+00:00', 'suspended', NULL, NULL, '{}', NULL, NULL, NULL, NULL,
   'db-fx.internal', NULL, NULL, '2026-12-04T09:00:00+00:00');
INSERT INTO identities (id, identity_type, name, description, agent_id, created_at, updated_at,
                        status, disabled_at, cert_serial, attributes) VALUES
  ('1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9', 'agent', 'web-fx.internal', 'enrolled Vesko',
   '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', '2026-12-01T09:00:00+00:00',
   '2026-12-01T09:00:00+00:00', 'active', NULL, '4F1A', '{}');
INSERT INTO resources (id, spiffe_uri, address, resource_type, owner_team, environment,
                       pending_review, created_at, updated_at) VALUES
  ('res-fx-web', 'spiffe://korvane.local/agent/web-fx.internal', NULL, 'agent', NULL, NULL, false,
   '2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00'),
  ('res-fx-old', 'spiffe://korvane.local/agent/old-fx.internal', NULL, 'agent', NULL, NULL, false,
   '2026-11-01T09:00:00+00:00', '2026-11-01T09:00:00+00:00');
-- Enrollment files a binding under the agent id; the deleted Vesko's stayed.
INSERT INTO bindings (id, identity_id, resource_id, cert_profile, accept_matchers, status,
                      valid_from, valid_until, created_at, updated_at, created_by,
                      policy_version, cert_serial, notes, pending_review) VALUES
  ('bind-fx-web', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'res-fx-web', 'agent-client-mtls',
   '[]', 'active', NULL, NULL, '2026-12-01T09:00:00+00:00', '2026-12-01T09:00:00+00:00',
   'enrollment', '0', '4F1A', NULL, false),
  ('bind-fx-old', '9c8b7a6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d', 'res-fx-old', 'agent-client-mtls',
   '[]', 'active', NULL, NULL, '2026-11-01T09:00:00+00:00', '2026-11-01T09:00:00+00:00',
   'enrollment', '0', NULL, NULL, false),
  ('bind-fx-svc', '1f2e3d4c-5b6a-4978-8695-a4b3c2d1e0f9', 'res-fx-web', NULL,
   '["spiffe://korvane.local/service/api"]', 'suspended', NULL, NULL,
   '2026-12-01T10:00:00+00:00', '2026-12-01T10:00:00+00:00', 'user:fx-admin', '1', NULL,
   'held', true);
INSERT INTO enrollment_tokens_v2 (id, token_hash, purpose, agent_id, expires_at, consumed_at,
                                  consumed_by_ip, consumed_by_hostname, consumed_by_cert_fp,
                                  revoked_at, created_at) VALUES
  ('e0000000-0000-4000-8000-000000000001',
   '1111111111111111111111111111111111111111111111111111111111111111', 'standard', NULL,
   '2026-12-01T10:00:00+00:00', '2026-12-01T09:00:00+00:00', '192.0.2.7', 'web-fx.internal',
   NULL, NULL, '2026-12-01T08:30:00+00:00'),
  ('e0000000-0000-4000-8000-000000000002',
   '2222222222222222222222222222222222222222222222222222222222222222', 're_enroll',
   '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', '2027-12-01T09:00:00+00:00', NULL, NULL, NULL, NULL,
   NULL, '2026-12-01T09:00:00+00:00');
INSERT INTO commands (id, agent_id, command, payload, payload_hash, status, created_at,
                      delivered_at, completed_at, expires_at, result) VALUES
  ('c1000000-0000-4000-8000-000000000001', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'deliver_cert',
   '{"ca_pem":"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n","cert_pem":"-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n","domains":["shop.fx.test"],"renewal_id":"d1000000-0000-4000-8000-000000000001"}',
   'h-deliver', 'completed', '2026-12-18T10:00:00+00:00', '2026-12-18T10:00:01+00:00',
   '2026-12-18T10:00:05+00:00', '2026-12-19T10:00:00+00:00', '{"status":"completed"}'),
  ('c1000000-0000-4000-8000-000000000002', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'scan_now',
   '{}', 'h-scan', 'pending', '2026-12-21T09:00:00+00:00', NULL, NULL,
   '2026-12-22T09:00:00+00:00', NULL);
INSERT INTO agent_declared_targets (agent_id, hostname, port) VALUES
  ('3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'shop.fx.test', 443),
  ('3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'shop.fx.test', 8443);
INSERT INTO acceptance_policies (id, tenant_id, fleet_scope, version, payload, signature,
                                 signing_key_id, generated_at) VALUES
  (1, 'default', 'default', 1,
   '{"envelope_version":"1","fleet_scope":"default","generated_at":"2026-12-01T09:00:05Z","policies":[{"accept_matchers":["spiffe://korvane.local/ostrel/nats"],"clock_skew_allowance_seconds":60,"engine_policy_version":"v1","policy_version":0,"resource_id":"res-fx-old","resource_spiffe_uri":"spiffe://korvane.local/agent/old-fx.internal","revocation_check":"required"},{"accept_matchers":["spiffe://korvane.local/ostrel/nats"],"clock_skew_allowance_seconds":60,"engine_policy_version":"v1","policy_version":0,"resource_id":"res-fx-web","resource_spiffe_uri":"spiffe://korvane.local/agent/web-fx.internal","revocation_check":"required"}],"signature":{"alg":"ES256","kid":"0123456789abcdef","value":"c2ln"},"trust_domain":"korvane.local","version":1}',
   '\x736967', '0123456789abcdef', '2026-12-01T09:00:05+00:00');
SELECT setval('acceptance_policies_id_seq', 1);
INSERT INTO acceptance_policy_resource_versions (tenant_id, fleet_scope, resource_id,
                                                 policy_version, content_hash, updated_at) VALUES
  ('default', 'default', 'res-fx-web', 1, '\x0102', '2026-12-01 09:00:05+00');
INSERT INTO acceptance_policy_pull_status (tenant_id, fleet_scope, agent_id, envelope_version,
                                           policy_generated_at, policy_validated_at,
                                           signing_key_id, updated_at) VALUES
  ('default', 'default', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 1, '2026-12-01T09:00:05+00:00',
   '2026-12-01T09:00:07+00:00', '0123456789abcdef', '2026-12-01T09:00:07+00:00');
INSERT INTO verifier_divergence_reviews (id, agent_id, event_type, mode, local_resource_uri,
                                         peer_uri_sans, cert_fingerprint_sha256, policy_version,
                                         engine_policy_version, would_accept, observed_accept,
                                         reason, evaluated_at, first_seen_at, last_seen_at,
                                         occurrence_count, status, last_audit_id, created_at,
                                         updated_at) VALUES
  ('rev-fx-1', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'verification_decision', 'enforce',
   'spiffe://korvane.local/agent/web-fx.internal', '["spiffe://korvane.local/service/api"]',
   'aa11', 1, 'v1', true, false, 'peer not listed', '2026-12-19T10:00:00+00:00',
   '2026-12-19T10:00:00+00:00', '2026-12-19T11:00:00+00:00', 3, 'open', NULL,
   '2026-12-19T10:00:00+00:00', '2026-12-19T11:00:00+00:00');

-- Inventory and certificates.
INSERT INTO scans (id, target_id, agent_id, scan_type, score, tier, findings, protocols, ciphers,
                   cert_info, scanned_at, probed_by, verification_code, hostname, port,
                   findings_version, vantage) VALUES
  ('scan-fx-1', 'shop.fx.test:443', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'agent_report', 92,
   'Strong', '[]', '["TLSv1.3"]', '[]',
   '{"subject":"shop.fx.test","issuer":"Korvane Ostrel Intermediate CA","serial":"5E2B","fingerprint_sha256":"c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2","not_before":"2026-12-18T10:00:00Z","not_after":"2027-03-18T10:00:00Z","sans":["shop.fx.test"]}',
   '2026-12-21T09:00:00+00:00', NULL, 'KOR-ABCD-1234', 'shop.fx.test', 443, 2, 'internal'),
  ('scan-fx-2', 'shop.fx.test:443', NULL, 'external_probe', 88, 'Strong', '[]', '[]', '[]', NULL,
   '2026-12-21T09:05:00+00:00', NULL, NULL, 'shop.fx.test', 443, 2, 'external');
INSERT INTO inventory_assets (id, asset_key, hostname, port, state, owner_team, environment,
                              tags_json, risk_score, blast_radius, last_probe_at,
                              last_probe_score, last_probe_scan_id, promotion_ready, notes,
                              created_at, updated_at) VALUES
  ('asset-fx-1', 'shop.fx.test:443', 'shop.fx.test', 443, 'inventory_promoted', 'web',
   'production', '["shop"]', 12, 'single', '2026-12-21T09:00:00+00:00', 92, 'scan-fx-1', 1,
   'the shop', '2026-12-01T09:10:00+00:00', '2026-12-21T09:00:00+00:00');
INSERT INTO hostname_records (id, hostname, fleet_state, renewal_policy_id, autopilot_enabled,
                              renewal_policy_configured, renewal_window_pct,
                              excluded_from_renewal_at, deploy_window, respect_deploy_window,
                              max_retries, inventory_asset_id, public_endpoints, proof_state,
                              last_served_observed_at, first_seen_via, created_at, updated_at)
VALUES
  ('hr-fx-1', 'shop.fx.test', 'fleet_autopilot', 'b1000000-0000-4000-8000-000000000001', 1, true,
   30, NULL, '{"days":["mon"],"start":"02:00","end":"04:00"}', false, 3, 'asset-fx-1',
   '{443,8443}', 'served_observed', '2026-12-21T09:00:00+00:00', 'scan',
   '2026-12-01T09:10:00+00:00', '2026-12-21T09:00:00+00:00');
INSERT INTO servings (id, hostname, port, agent_id, agent_status, coverage_scope,
                      last_vesko_seen_at, last_command_status, created_at, updated_at,
                      delivery_mode, pre_hook, post_hook, deploy_hook, verify_grace_seconds)
VALUES
  ('serv-fx-1', 'shop.fx.test', 443, '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'healthy', 'exact',
   '2026-12-21T09:30:00+00:00', 'completed', '2026-12-01T09:10:00+00:00',
   '2026-12-21T09:30:00+00:00', 'vesko_local', NULL, NULL, '/etc/vesko/hooks/reload', 30);
INSERT INTO cert_identities (identity_key, fingerprint, fingerprint_sha256, serial, subject,
                             issuer, not_before, not_after, sans, key_type,
                             signature_algorithm, created_at, updated_at, issuer_dn) VALUES
  ('sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2',
   'sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2',
   'sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2', '5E2B',
   'shop.fx.test',
   'Korvane Ostrel Intermediate CA', '2026-12-18T10:00:00+00:00', '2027-03-18T10:00:00+00:00',
   '["shop.fx.test"]', 'ECDSA P-256', 'ecdsa-with-SHA256', '2026-12-18T10:00:10+00:00',
   '2026-12-21T09:00:00+00:00', 'CN=Korvane Ostrel Intermediate CA,O=Korvane Ostrel');
INSERT INTO certificate_observations (id, target_id, source, discovered_at, cert_file_path,
                                      authority_key_identifier_hex, serial_der_hex, ari_cert_id,
                                      revoked, revoked_at, revoke_reason, vesko_id,
                                      certificate_identity, certificate_identity_source,
                                      agent_id, identity_key, last_observed_at,
                                      cert_file_path_retired_at, cert_files) VALUES
  ('obs-fx-1', 'shop.fx.test:443', 'agent_discovery', '2026-12-18T10:00:10+00:00',
   '/etc/nginx/tls/shop.pem', 'a1b2', '5e2b', NULL, false, NULL, NULL,
   '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', NULL, NULL, '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c',
   'sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2',
   '2026-12-21T09:00:00+00:00', NULL,
   '[{"path":"/etc/nginx/tls/shop.pem","shape":"leaf","cert_count":1}]');
INSERT INTO certificate_key_paths (identity_key, agent_id, key_path, cert_file_path, source,
                                   recorded_at) VALUES
  ('sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2',
   '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', '/etc/nginx/tls/shop.key', '/etc/nginx/tls/shop.pem',
   'install', '2026-12-18T10:00:05+00:00');
INSERT INTO watchlist (id, target_id, expiry_warn_percent, score_threshold, webhook_url,
                       webhook_secret, enabled) VALUES
  ('watch-fx-1', 'shop.fx.test:443', 20, 70, 'https://hooks.fx.test/ostrel', 'enc:secret', 1);
INSERT INTO webhook_deliveries (id, webhook_url, event_type, payload_json, status, attempt_count,
                                max_attempts, last_attempt_at, next_retry_at, last_error,
                                created_at, delivered_at) VALUES
  ('wh-fx-1', 'https://hooks.fx.test/ostrel', 'score_dropped', '{"target":"shop.fx.test:443"}',
   'delivered', 1, 5, '2026-12-20T10:00:01+00:00', '2026-12-20T10:00:00+00:00', NULL,
   '2026-12-20T10:00:00+00:00', '2026-12-20T10:00:01+00:00');
INSERT INTO adoption_checklist (id, asset_id, issuance_path, endpoint_type, delivery_mode,
                                owner_ready, environment_ready, vesko_ready, deploy_ready,
                                assessment_complete, risk_ready, break_glass_active,
                                break_glass_reason, break_glass_expires_at, last_evaluated_at,
                                created_at, updated_at) VALUES
  ('adopt-fx-1', 'asset-fx-1', 'builtin_ca', 'reverse_proxy', 'vesko_local', true, true, true,
   true, true, true, false, NULL, NULL, '2026-12-01 09:20:00+00', '2026-12-01 09:15:00+00',
   '2026-12-01 09:20:00+00');
INSERT INTO adoption_gate_results (id, asset_id, gate_key, status, error_reason, evidence_json,
                                   checked_at) VALUES
  ('gate-fx-1', 'asset-fx-1', 'vesko_ready', 'passed', NULL, '{"agent":"web-fx.internal"}',
   '2026-12-01 09:20:00+00');
INSERT INTO activity_events (id, timestamp, severity, category, message, hostname, fleet_id,
                             metadata) VALUES
  ('act-fx-1', '2026-12-18 10:00:06+00', 'success', 'renewal', 'Renewal completed for `shop.fx.test`',
   'shop.fx.test', NULL, '{"renewal_id":"d1000000-0000-4000-8000-000000000001"}');
INSERT INTO ostrel_settings (key, value, updated_at) VALUES
  ('vesko_nats_url', 'tls://bus.fx.test:4222', '2026-12-01T08:10:00+00:00'),
  ('advertised_hosts', '["ostrel.fx.test"]', '2026-12-01T08:10:00+00:00');

-- Renewals and ACME.
INSERT INTO acme_providers (id, display_name, builtin, directory_url, staging_directory_url,
                            caa_issuer_domain, requires_eab, eab_kid, eab_hmac_enc,
                            supports_ari, dup_cert_limit, dup_cert_window_days,
                            required_key_family, created_at, updated_at, eab_fetch_kind) VALUES
  ('fx-private', 'Fixture private ACME', false, 'https://acme.fx.test/directory', NULL,
   'acme.fx.test', true, 'kid-fx', '\x656162', false, NULL, NULL, NULL,
   '2026-12-01T08:20:00+00:00', '2026-12-01T08:20:00+00:00', NULL);
INSERT INTO acme_accounts (id, creds_enc, email, updated_by, created_at, updated_at, provider_id,
                           environment, directory_url) VALUES
  ('acct-fx-1', '\x637265647320656e63', 'ops@fx.test', 'user:fx-admin',
   '2026-12-01T08:25:00+00:00', '2026-12-01T08:25:00+00:00', 'fx-private', 'production',
   'https://acme.fx.test/directory');
INSERT INTO acme_domain_allowlist (domain, created_at) VALUES
  ('fx.test', '2026-12-01T08:25:00+00:00');
INSERT INTO acme_ari_state (certificate_id, ari_cert_id, status, window_start, window_end,
                            selected_renew_at, explanation_url, last_checked_at, next_check_at,
                            retry_after_secs, last_error, updated_at) VALUES
  ('obs-fx-1', 'aGVsbG8.Xis', 'supported', '2027-02-15T00:00:00Z', '2027-02-17T00:00:00Z',
   '2027-02-16T00:00:00+00:00', NULL, '2026-12-20T00:00:00+00:00', '2026-12-21T00:00:00+00:00',
   21600, NULL, '2026-12-20T00:00:00+00:00');
INSERT INTO dns_provider_config (id, provider, config_enc, created_at, updated_at) VALUES
  (1, 'cloudflare', '\x7b7d', '2026-12-01T08:30:00+00:00', '2026-12-01T08:30:00+00:00');
INSERT INTO dns_providers (id, name, provider, config_enc, created_at, updated_at) VALUES
  ('dns-fx-1', 'fixture zone', 'route53', '\x7b7d', '2026-12-01T08:30:00+00:00',
   '2026-12-01T08:30:00+00:00');
INSERT INTO renewal_profiles (id, name, email, staging, issuance_path, delivery_mode,
                              keep_private_key, renewal_window_pct, deploy_window,
                              respect_deploy_window, pre_hook, post_hook, deploy_hook,
                              max_retries, created_at, updated_at, ari_enabled, key_type,
                              preferred_chain, san_policy, provider_id, dns_provider_id) VALUES
  ('b1000000-0000-4000-8000-000000000001', 'fixture internal', 'ops@fx.test', false, 'builtin_ca',
   'vesko_local', false, 30, NULL, false, NULL, NULL, NULL, 3, '2026-12-01T08:40:00+00:00',
   '2026-12-01T08:40:00+00:00', true, 'ecdsa-p256', '', 'exact', 'fx-private', 'dns-fx-1');
INSERT INTO renewals (id, target_id, certificate_id, method, status, initiated_by, pre_score,
                      post_score, acme_order_url, new_cert_id, error_message, started_at,
                      completed_at, command_id, queued_at, issued_at, installed_at, verified_at,
                      closed_at, timed_out_at, score_refreshed_at, issued_serial,
                      issued_cert_pem, issued_chain_pem, verification_source,
                      last_transition_source, last_transition_by, status_detail, hook_output,
                      metadata, hostname, port, rollback_reason, rollback_at, rollback_source,
                      retry_of, serving_id, renewal_cohort_id) VALUES
  ('d1000000-0000-4000-8000-000000000001', 'serv-fx-1', 'obs-fx-1', 'builtin_ca', 'closed',
   'user:fx-admin', 75, 92, NULL, 'obs-fx-1', NULL, '2026-12-18T09:59:00+00:00',
   '2026-12-18T10:05:00+00:00', 'c1000000-0000-4000-8000-000000000001',
   '2026-12-18T09:59:00+00:00', '2026-12-18T10:00:00+00:00', '2026-12-18T10:00:05+00:00',
   '2026-12-18T10:04:00+00:00', '2026-12-18T10:05:00+00:00', NULL, '2026-12-18T10:04:00+00:00',
   '5E2B', '-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n',
   '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n', 'scan', 'scan', 'ostrel',
   NULL, '{"deploy":"ok"}', '{"ari_replacement_status":"done"}', 'shop.fx.test', 443, NULL, NULL,
   NULL, NULL, 'serv-fx-1', NULL);
INSERT INTO cert_deployments (id, renewal_id, target_id, hostname, port, agent_id,
                              deployed_fingerprint, issued_serial, deployed_at, verify_after,
                              grace_seconds, verification_status, verified_at,
                              served_fingerprint, scan_id, pre_score, post_score, attempt_count,
                              last_error, created_at, updated_at) VALUES
  ('d2000000-0000-4000-8000-000000000001', 'd1000000-0000-4000-8000-000000000001', 'serv-fx-1',
   'shop.fx.test', 443, '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c',
   'sha256:c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2', '5E2B',
   '2026-12-18T10:00:05+00:00', '2026-12-18T10:00:35+00:00', 30, 'pending', NULL, NULL, NULL,
   75, NULL, 0, NULL, '2026-12-18T10:00:05+00:00', '2026-12-18T10:00:05+00:00');

-- The built-in CA.
INSERT INTO ca_keystore (id, key_pem, cert_pem, algo, fingerprint, updated_by, created_at,
                         updated_at) VALUES
  ('root', NULL, '-----BEGIN CERTIFICATE-----\nMIIA\n-----END CERTIFICATE-----\n', 'ecdsa-p256',
   'AA:BB', 'bootstrap', '2026-12-01T08:00:00+00:00', '2026-12-01T08:00:00+00:00'),
  ('intermediate', 'enc:v1:c2VhbGVk',
   '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n', 'ecdsa-p256', 'CC:DD',
   'bootstrap', '2026-12-01T08:00:00+00:00', '2026-12-01T08:00:00+00:00');
INSERT INTO ca_intermediate_versions (id, version, cert_pem, key_fingerprint, not_before,
                                      not_after, status, created_at, retired_at) VALUES
  ('iv-fx-1', 1, '-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n', 'CC:DD',
   '2026-12-01T08:00:00+00:00', '2031-12-01T08:00:00+00:00', 'active',
   '2026-12-01T08:00:00+00:00', NULL);
INSERT INTO ca_certs (id, serial, subject, cert_pem, not_before, not_after, revoked, revoked_at,
                      revoke_reason, issuer_type, break_glass, key_destruction_status,
                      key_destruction_command_id, command_id) VALUES
  ('cc-fx-1', '4F1A', 'CN=web-fx.internal, O=Korvane Ostrel',
   '-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----\n', '2026-12-01T09:00:00+00:00',
   '2027-12-01T09:00:00+00:00', 0, NULL, NULL, 'builtin', 0, NULL, NULL, NULL),
  ('cc-fx-2', '5E2B', 'CN=service:shop.fx.test, O=Korvane Ostrel',
   '-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n', '2026-12-18T10:00:00+00:00',
   '2027-03-18T10:00:00+00:00', 0, NULL, NULL, 'builtin', 0, NULL, NULL,
   'c1000000-0000-4000-8000-000000000001'),
  ('cc-fx-3', '3A01', 'CN=service:shop.fx.test, O=Korvane Ostrel',
   '-----BEGIN CERTIFICATE-----\nMIIE\n-----END CERTIFICATE-----\n', '2026-09-18T10:00:00+00:00',
   '2026-12-18T10:00:00+00:00', 0, NULL, NULL, 'builtin', 0, 'confirmed',
   'c1000000-0000-4000-8000-000000000001', NULL);
-- A revocation the certificate's own row did not take yet.
INSERT INTO ca_revocations (id, cert_serial, reason, revoked_at, revoked_by) VALUES
  ('crev-fx-1', '3A01', 'superseded', '2026-12-18T10:05:00+00:00', 'user:fx-admin');
INSERT INTO cert_profiles (id, identity_type, environment, usage, algorithm, validity_days,
                           key_reuse_policy, description, created_at, updated_at, version) VALUES
  ('prof-fx-1', 'service', 'production', 'server', 'ecdsa-p256', 90, 'never', 'fixture servers',
   '2026-12-01T08:00:00+00:00', '2026-12-01T08:00:00+00:00', 2);
INSERT INTO issuance_orders (id, identity_id, binding_id, cert_profile, csr_pem, nonce,
                             created_at, expires_at, status, hmac_signature, fulfilled_at,
                             cert_serial, error_message, request_id) VALUES
  ('f1000000-0000-4000-8000-000000000001', '3b9e6a2d-5c41-4f0a-8e7b-2d1c0f9a8b7c', 'bind-fx-web',
   'agent-client-mtls', '-----BEGIN CERTIFICATE REQUEST-----\nMIIR\n-----END CERTIFICATE REQUEST-----\n',
   'nonce-fx', '2026-12-01T09:00:00+00:00', '2026-12-01T09:05:00+00:00', 'fulfilled', 'hmac-fx',
   '2026-12-01T09:00:01+00:00', '4F1A', NULL, 'req-fx-1');

-- Settings and backups.
UPDATE backup_config SET backup_dir = '/var/backups/ostrel', schedule_enabled = true,
       schedule_interval_hours = 12, passphrase_enc = 'enc:v1:cGFzcw',
       last_backup_at = '2026-12-21T00:00:00+00:00',
       last_backup_path = '/var/backups/ostrel/ostrel-20261221T000000.kvb',
       post_backup_hook = '/usr/local/bin/ship-backup', retention_keep_count = 14,
       updated_at = '2026-12-21T00:00:00+00:00'
 WHERE id = 1;
INSERT INTO backup_history (id, file_path, file_size_bytes, status, error_message, created_at)
VALUES
  ('bk-fx-1', '/var/backups/ostrel/ostrel-20261221T000000.kvb', 48213, 'completed', NULL,
   '2026-12-21T00:00:00+00:00'),
  ('bk-fx-2', '/var/backups/ostrel/ostrel-20261220T120000.kvb', 0, 'failed', 'disk full',
   '2026-12-20T12:00:00+00:00');
UPDATE retention_config SET scans_keep_per_vantage = 50, scans_max_age_days = 120,
       last_sweep_at = '2026-12-21T03:00:00+00:00', updated_at = '2026-12-21T03:00:00+00:00'
 WHERE id = 1;
