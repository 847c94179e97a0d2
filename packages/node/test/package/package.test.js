'use strict';

// The package as a user gets it: packed, then installed from the tarball in an empty project.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const ts = require('typescript');
const { packagePath, tempFolder, writeFile } = require('../support.js');

/** Runs a command that must succeed, and gives what it printed. */
function run(cwd, command, ...args) {
  const { status, stdout, stderr } = spawnSync(command, args, { cwd, encoding: 'utf8' });
  assert.equal(status, 0, stdout + stderr);
  return stdout.trim();
}

function compile(files, options) {
  const strict = { strict: true, target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.Node16, types: [] };
  return ts.createProgram(files, { ...strict, skipDefaultLibCheck: true, ...options });
}

const complaints = (program) => ts.formatDiagnostics(ts.getPreEmitDiagnostics(program), ts.createCompilerHost({}));

// Two outlines of the exports, which must agree: each one's value, or a class's members and whether `new` is allowed.

function declaredOutline(file) {
  const program = compile([file]);
  const checker = program.getTypeChecker();
  const isPublic = (declaration) => !(ts.getCombinedModifierFlags(declaration) & ts.ModifierFlags.Private);
  const outlineAll = (symbols) => Object.fromEntries(symbols.map((symbol) => [symbol.name, outline(symbol)]));

  function outline(symbol) {
    if (symbol.flags & ts.SymbolFlags.Function) return 'function';
    if (symbol.flags & ts.SymbolFlags.Class) {
      const members = symbol.valueDeclaration.members.filter(isPublic);
      return members.map((member) => member.name?.text ?? 'constructor').sort();
    }
    const type = checker.getTypeOfSymbol(symbol);
    return type.isLiteral() ? type.value : outlineAll(type.getProperties());
  }

  const exported = checker.getExportsOfModule(checker.getSymbolAtLocation(program.getSourceFile(file)));
  return outlineAll(exported.filter((symbol) => symbol.flags & ts.SymbolFlags.Value));
}

function actualOutline(exported) {
  function refusesNew(Class) {
    try {
      new Class();
    } catch (error) {
      return error.message.includes('no `constructor`');
    }
    return false;
  }

  function outline(value) {
    if (typeof value !== 'function') return value;
    const members = Object.keys(value.prototype);
    if (members.length === 0) return 'function';
    return (refusesNew(value) ? members : [...members, 'constructor']).sort();
  }

  return Object.fromEntries(Object.entries(exported).map(([name, value]) => [name, outline(value)]));
}

const OTHER_BUILD = process.env.KORVEL_TEST_PACKAGE && 'only the release build is packed';

test('the installed package', { skip: OTHER_BUILD }, async (t) => {
  const project = tempFolder(t);
  const inProject = (name, content) => writeFile(path.join(project, name), content);
  const installed = (name) => path.join(project, 'node_modules/korvel', name);
  const npm = (cwd, ...args) => run(cwd, 'npm', ...args, '--offline', '--cache', path.join(project, 'cache'));
  const node = (type, script) => run(project, process.execPath, `--input-type=${type}`, '-e', script);

  fs.rmSync(path.join(packagePath, 'THIRD-PARTY-NOTICES.txt'), { force: true });
  npm(packagePath, 'pack', '--ignore-scripts=false', '--pack-destination', project);
  const [tarball] = fs.readdirSync(project).filter((name) => name.endsWith('.tgz'));
  inProject('package.json', '{}');
  npm(project, 'install', '--no-audit', `./${tarball}`);

  await t.test('holds the stripped add-on, its types and the notices, and nothing else', () => {
    const files = ['THIRD-PARTY-NOTICES.txt', 'index.d.ts', 'index.js', 'index.mjs', 'korvel.node', 'package.json'];
    assert.deepEqual(fs.readdirSync(installed('.')).sort(), files);
    assert.doesNotMatch(run(project, 'readelf', '--sections', installed('korvel.node')), /\.symtab|\.debug_/);

    const notices = fs.readFileSync(installed('THIRD-PARTY-NOTICES.txt'), 'utf8').split(/^======== /m);
    for (const [library, terms] of Object.entries({
      curl: /Copyright.*Permission to use/s,
      nghttp2: /Copyright.*Permission is hereby granted/s,
      OpenSSL: /OpenSSL Project Authors.*END OF TERMS/s,
      LZ4: /Copyright.*Redistributions in binary form/s,
      Boost: /Boost Software License.*Permission is hereby granted/s,
      'The GCC runtime': /RUNTIME LIBRARY EXCEPTION.*END OF TERMS/s,
    })) {
      assert.match(notices.find((notice) => notice.startsWith(library)) ?? '', terms, library);
    }
  });

  await t.test('works with require and with named imports', () => {
    const use = `
      const builder = new BundleBuilder();
      builder.insertEntry('/index.html', Buffer.from('hello'));
      console.log(String(readBundleFromBuffer(writeBundleIntoBuffer(builder.build())).getData('/index.html')));`;
    const names = '{ BundleBuilder, readBundleFromBuffer, writeBundleIntoBuffer }';
    assert.equal(node('commonjs', `const ${names} = require('korvel'); ${use}`), 'hello');
    assert.equal(node('module', `import ${names} from 'korvel'; ${use}`), 'hello');
    node(
      'module',
      `import assert from 'node:assert/strict';
       const { default: required, ...named } = await import('korvel');
       assert.deepEqual(named, { ...required });`,
    );
  });

  await t.test('declares exactly what the add-on exports', () => {
    assert.deepEqual(declaredOutline(installed('index.d.ts')), actualOutline(require(packagePath)));
  });

  await t.test("type-checks from CommonJS and from an ES module, without Node.js's types and with them", () => {
    const app = fs.readFileSync(path.join(__dirname, '../types.mts'));
    assert.equal(complaints(compile([inProject('app.cts', app), inProject('app.mts', app)])), '');

    const buffers = "import korvel from 'korvel'; korvel.parseIntegrity('').value().toString('hex');";
    const typeRoots = [path.dirname(path.dirname(require.resolve('@types/node/package.json')))];
    assert.equal(complaints(compile([inProject('buffers.mts', buffers)], { types: ['node'], typeRoots })), '');
  });

  const failure = (...flags) => {
    const script = "try { require('korvel') } catch (error) { console.log(error.message) }";
    return run(project, process.execPath, ...flags, '-e', script);
  };

  const permission =
    { 18: false, 20: '--experimental-permission' }[process.versions.node.split('.')[0]] ?? '--permission';
  await t.test(
    'says that the permission model keeps add-ons out',
    { skip: !permission && 'no permission model' },
    () => {
      assert.match(
        failure(permission, '--allow-fs-read=*'),
        /korvel\.node cannot be loaded: Node\.js runs with the permission model, .* only with `--allow-addons`\.$/,
      );
    },
  );

  await t.test("says that the add-on cannot be read by the process's user", () => {
    const addon = installed('korvel.node');
    const { mode } = fs.statSync(addon);
    fs.chmodSync(addon, 0);
    // Root reads any file, unless it runs without the capabilities that let it.
    const bypass = ['-dac_override', '-dac_read_search'];
    const asRoot = process.getuid() === 0 ? ['setpriv', `--bounding-set=${bypass}`, '--'] : [];
    const script = "try { require('korvel') } catch (error) { console.log(error.message) }";
    try {
      const [command, ...args] = [...asRoot, process.execPath, '-e', script];
      assert.match(run(project, command, ...args), /korvel\.node cannot be read by this process's user\. Give /);
    } finally {
      fs.chmodSync(addon, mode);
    }
  });

  await t.test(
    'says which permission it lacks to read the add-on',
    { skip: !permission && 'no permission model' },
    () => {
      const original = fs.readFileSync(installed('korvel.node'));
      // Node.js 20 loads an add-on that it may not read, so only one that fails to load shows it there.
      const binary = Buffer.from(original);
      const [ELF_MACHINE_OFFSET, SPARC] = [18, 2];
      binary.writeUInt16LE(SPARC, ELF_MACHINE_OFFSET);
      fs.writeFileSync(installed('korvel.node'), binary);
      try {
        const readable = ['index.js', 'package.json'].map((name) => `--allow-fs-read=${installed(name)}`);
        const message = failure(permission, '--allow-addons', ...readable);
        assert.match(
          message,
          /korvel\.node cannot be read: Node\.js runs with the permission model, .*`--allow-addons`\.$/,
        );
        assert.ok(message.includes(`\`--allow-fs-read=${installed('korvel.node')}\``), message);
      } finally {
        fs.writeFileSync(installed('korvel.node'), original);
      }
    },
  );

  await t.test('names the glibc that the add-on needs, and the older one that the system has', () => {
    const original = fs.readFileSync(installed('korvel.node'));
    // The loader then asks the system for a version of the C library that none has.
    const needed = original.toString('latin1').match(/GLIBC_2\.\d+/g);
    const newest = needed.reduce((a, b) => (Number(a.split('.')[1]) > Number(b.split('.')[1]) ? a : b));
    const future = newest.replace('GLIBC_2', 'GLIBC_9');
    fs.writeFileSync(
      installed('korvel.node'),
      Buffer.from(original.toString('latin1').replaceAll(newest, future), 'latin1'),
    );
    try {
      const own = process.report.getReport().header.glibcVersionRuntime;
      assert.match(
        failure(),
        RegExp(
          `korvel\\.node needs glibc 9\\.${future.split('.')[1]} or later, and this system has glibc ${own}\\. .*\`npm pack\``,
        ),
      );
    } finally {
      fs.writeFileSync(installed('korvel.node'), original);
    }
  });

  await t.test('says that korvel must stay out of a bundle', () => {
    const esbuild = require('esbuild');
    const app = inProject('app.js', "require('korvel');");
    const outfile = path.join(project, 'dist/app.js');
    esbuild.buildSync({ entryPoints: [app], bundle: true, platform: 'node', outfile, logLevel: 'silent' });
    const script = `try { require(${JSON.stringify(outfile)}) } catch (error) { console.log(error.message) }`;
    assert.match(
      run(project, process.execPath, '-e', script),
      /dist\/korvel\.node is missing, because a bundler .* `--external:korvel`/,
    );
    // An add-on put beside the bundle by hand is not missing, whatever else is wrong with it.
    fs.writeFileSync(path.join(project, 'dist/korvel.node'), 'not an add-on');
    assert.match(run(project, process.execPath, '-e', script), /dist\/korvel\.node cannot be loaded on .* damaged/);
    fs.rmSync(path.join(project, 'dist/korvel.node'));

    esbuild.buildSync({ entryPoints: [app], bundle: true, platform: 'node', outfile, external: ['korvel'] });
    assert.equal(run(project, process.execPath, outfile), '');
  });

  await t.test('says what to do when the add-on is for another platform, or missing', () => {
    const binary = fs.readFileSync(installed('korvel.node'));
    const [ELF_MACHINE_OFFSET, SPARC] = [18, 2];
    binary.writeUInt16LE(SPARC, ELF_MACHINE_OFFSET);
    fs.writeFileSync(installed('korvel.node'), binary);
    assert.match(failure(), /korvel\.node cannot be loaded on \w+-\w+.*another platform.*`npm pack`/);

    fs.rmSync(installed('korvel.node'));
    assert.match(failure(), /korvel\.node is missing.*`npm pack`/);
  });
});
